// Request records of the village: trading and friends (with goods maps),
// plans and building (with the spots of waiting buildings), construction and
// placement, the economy (with terrain zones), visits and the guestbook.
#include <gtest/gtest.h>

#include "core/rpc/rpc.h"
#include "tests/rpc/read_test_util.h"

namespace vorlen {
namespace {

using testing::check_read;
using testing::ReadCase;

TEST(ReadVillage, TradingAndFriends) {
  const ReadCase cases[] = {
      {R"({"op":"trade_offer","to":"f1","give":{"hay":3},"want":{}})", R"({"project":null,"want":{}})"},
      {R"({"op":"trade_offer","to":"f1","give":{},"want":{},"project":null})", R"({"project":null})"},
      {R"({"op":"trade_offer","to":"f1","give":{},"want":{},"project":""})", R"({"project":""})"},
      {R"({"op":"trade_offer","to":"f1","give":{},"want":{},"project":7})",
       "invalid type: integer `7`, expected a string"},
      {R"(["trade_offer","f1",{},{}])", "invalid length 3, expected struct variant Rpc::TradeOffer with 4 elements"},
      {R"(["trade_offer","f1",{"hay":1},{},null])", R"({"to":"f1","give":{"hay":1},"project":null})"},
      {R"({"op":"trade_offer","give":{},"want":{}})", "missing field `to`"},
      // Goods counts.
      {R"({"op":"trade_link","give":{"hay":2.5},"want":{}})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"op":"trade_link","give":{"hay":2.0},"want":{}})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"op":"trade_link","give":{"hay":"2"},"want":{}})", R"(invalid type: string "2", expected i64)"},
      {R"({"op":"trade_link","give":{"hay":null},"want":{}})", "invalid type: null, expected i64"},
      {R"({"op":"trade_link","give":{"hay":9223372036854775808},"want":{}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"trade_link","give":{"hay":0,"wool":-3,"":1},"want":{}})",
       R"({"give":{"":1,"hay":0,"wool":-3},"want":{}})"},
      {R"({"op":"trade_link","give":null,"want":{}})", "invalid type: null, expected a map"},
      {R"({"op":"trade_link","give":[["hay",1]],"want":{}})", "invalid type: sequence, expected a map"},
      {R"({"op":"trade_link","give":{"wool":"x","hay":1.5},"want":{}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"trade_link","give":{"hay":1,"hay":4},"want":{}})", R"({"give":{"hay":4}})"},
      {R"({"op":"trade_link","want":{}})", "missing field `give`"},
      {R"({"op":"trade_link","give":{},"want":{},"project":"p"})", R"({"give":{},"want":{}})"},
      {R"({"op":"trade_from_link"})", "missing field `code`"},
      {R"({"op":"trade_from_link","code":"C0DE","give":{"hay":3},"want":{"wool":2}})",
       R"({"code":"C0DE","give":{"hay":3},"want":{"wool":2}})"},
      // Ids: friends by text, offers by number.
      {R"({"op":"trade_accept","id":"12"})", R"(invalid type: string "12", expected i64)"},
      {R"({"op":"trade_accept","id":12})", R"({"id":12})"},
      {R"({"op":"friend_remove","id":12})", "invalid type: integer `12`, expected a string"},
      {R"({"op":"live_visit","id":12})", "invalid type: integer `12`, expected a string"},
      {R"({"op":"live_visit","id":"a/b"})", R"({"id":"a/b"})"},
      {R"({"op":"friend_remove","id":""})", R"({"id":""})"},
      {R"({"op":"share_construction","on":null})", "invalid type: null, expected a boolean"},
      {R"({"op":"share_construction","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"share_construction","on":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"op":"trade_answer","id":3,"action":"Decline"})", R"({"action":"Decline"})"},
      {R"({"op":"trade_answer","id":3,"action":"cancel "})", R"({"action":"cancel "})"},
      // Visits and the guestbook.
      {R"({"op":"visit","id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"answer_social","what":"visit","id":"5","approve":true})", R"(invalid type: string "5", expected i64)"},
      {R"({"op":"answer_social","what":"party","id":5,"approve":false})", R"({"what":"party","approve":false})"},
      {R"({"op":"answer_social","what":"note","id":7.0,"approve":true})",
       "invalid type: floating point `7.0`, expected i64"},
      {R"({"op":"answer_social","what":"note","id":-3,"approve":true})", R"({"id":-3})"},
      {R"({"op":"answer_social","what":"note","id":9223372036854775808,"approve":true})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"answer_social","what":"note","id":1e30,"approve":true})",
       "invalid type: floating point `1e30`, expected i64"},
      {R"({"op":"answer_social","id":1})", "missing field `what`"},
      {R"({"op":"answer_social","approve":"yes","what":5})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"op":"village_share","on":null})", "invalid type: null, expected a boolean"},
      {R"({"op":"village_share"})", "missing field `on`"},
      {R"({"op":"sign_guestbook","id":"f","text":""})", R"({"text":""})"},
      {R"({"op":"sign_guestbook","text":"hi"})", "missing field `id`"},
      {R"({"op":"friend_add","code":"K3Y","name":"Ann"})", R"({"code":"K3Y"})"},
      {R"(["visit"])", "invalid length 0, expected struct variant Rpc::Visit with 1 element"},
      {R"(["visit","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["answer_social","note",1,true,false])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["sign_guestbook","f"])", "invalid length 1, expected struct variant Rpc::SignGuestbook with 2 elements"},
      {R"(["sign_guestbook","f","hi","x"])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(ReadVillage, PlansAndWaitingBuildings) {
  const ReadCase cases[] = {
      {R"({"op":"place_existing","spots":[]})", R"({"spots":[],"auto":null})"},
      {R"({"op":"place_existing","spots":null})", "invalid type: null, expected a sequence"},
      {R"({"op":"place_existing"})", "missing field `spots`"},
      {R"({"op":"place_existing","spots":[{"thing":"cottage","agent_id":4,"x":3,"z":-2.5}]})",
       R"({"spots":[{"thing":"cottage","agent_id":4,"x":3.0,"z":-2.5,"rot":null}]})"},
      {R"({"op":"place_existing","spots":[{"thing":"mill","x":"3","z":1}]})", R"(invalid type: string "3", expected f64)"},
      {R"({"op":"place_existing","spots":[{"thing":"mill","x":null,"z":1}]})", "invalid type: null, expected f64"},
      {R"({"op":"place_existing","spots":[{"thing":"c","agent_id":4.0,"x":1,"z":1}]})",
       "invalid type: floating point `4.0`, expected i64"},
      {R"({"op":"place_existing","spots":[{"thing":"c","agent_id":"4","x":1,"z":1}]})",
       R"(invalid type: string "4", expected i64)"},
      {R"({"op":"place_existing","spots":[{"thing":"c","agent_id":null,"x":1,"z":1,"rot":null}]})",
       R"({"spots":[{"thing":"c","agent_id":null,"x":1.0,"z":1.0,"rot":null}]})"},
      {R"({"op":"place_existing","spots":[{"z":1}]})", "missing field `thing`"},
      {R"({"op":"place_existing","spots":[{"thing":"cottage","z":1}]})", "missing field `x`"},
      {R"({"op":"place_existing","spots":[["cottage",4,1.5,-2,null]]})",
       R"({"spots":[{"thing":"cottage","agent_id":4,"x":1.5,"z":-2.0,"rot":null}]})"},
      {R"({"op":"place_existing","spots":[["cottage",4,1.5,-2]]})",
       "invalid length 4, expected struct ExistingSpot with 5 elements"},
      {R"({"op":"place_existing","spots":[["cottage",4,1.5,-2,0,0]]})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"op":"place_existing","spots":[{"thing":"a","x":1,"z":2},{"thing":"b","x":1}]})", "missing field `z`"},
      {R"({"op":"place_existing","spots":["cottage"]})", R"(invalid type: string "cottage", expected struct ExistingSpot)"},
      {R"({"op":"place_existing","spots":[null]})", "invalid type: null, expected struct ExistingSpot"},
      {R"({"op":"place_existing","spots":[{"thing":"a","x":1,"z":2,"name":"skip"}],"auto":true})",
       R"({"spots":[{"thing":"a","agent_id":null,"x":1.0,"z":2.0,"rot":null}],"auto":true})"},
      {R"({"op":"place_existing","spots":[],"auto":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"op":"place_existing","spots":[],"auto":null})", R"({"auto":null})"},
      {R"({"op":"plan_add","kind":"building","what":"mill"})", R"({"note":null,"role":null,"prompt":null})"},
      {R"({"op":"plan_add"})", "missing field `kind`"},
      {R"({"op":"plan_add","kind":"tower","what":"x","note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"plan_add","kind":"tower","what":"x","note":""})", R"({"kind":"tower","note":""})"},
      {R"({"op":"plan_approve","id":"7"})", R"(invalid type: string "7", expected i64)"},
      {R"({"op":"plan_drop","id":7.0})", "invalid type: floating point `7.0`, expected i64"},
      {R"({"op":"plan_drop","id":7})", R"({"id":7})"},
      {R"({"op":"build","kind":"well","agent_id":3})", R"({"kind":"well"})"},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(ReadVillage, ConstructionAndPlacement) {
  const ReadCase cases[] = {
      {R"({"op":"place_construction","x":1,"z":2})", R"({"x":1.0,"z":2.0,"rot":null})"},
      {R"({"op":"place_construction","x":1,"z":2,"rot":null})", R"({"rot":null})"},
      {R"({"op":"place_construction","x":null,"z":2})", "invalid type: null, expected f64"},
      {R"({"op":"place_construction","X":1,"z":2})", "missing field `x`"},
      {R"(["place_construction",1,2])", "invalid length 2, expected struct variant Rpc::PlaceConstruction with 3 elements"},
      {R"(["place_construction",1,2,null])", R"({"x":1.0,"z":2.0,"rot":null})"},
      {R"(["place_construction",1,2,0,0])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"op":"relocate","placement_id":3.0,"x":1,"z":2})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"op":"relocate","placement_id":9223372036854775808,"x":1,"z":2})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"relocate","x":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"op":"relocate","x":1})", "missing field `placement_id`"},
      {R"(["relocate",1,2])", "invalid length 2, expected struct variant Rpc::Relocate with 4 elements"},
      {R"({"op":"dismantle","id":3})", "missing field `placement_id`"},
      {R"({"op":"make","kind":"bread"})", R"({"kind":"bread","coins":null})"},
      {R"({"op":"make","kind":"bread","coins":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"contribute","landmark":"well","goods":{}})", R"({"goods":{},"coins":null})"},
      {R"({"op":"contribute","landmark":"well"})", R"({"goods":null})"},
      {R"({"op":"contribute","landmark":"well","goods":{"stone":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"withdraw"})", "missing field `landmark`"},
      {R"({"op":"choose_construction","thing":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"place_cottage","agent_id":1,"x":0,"z":0,"rot":"x"})", R"(invalid type: string "x", expected f64)"},
  };
  for (const auto& c : cases) check_read(c);
}

TEST(ReadVillage, EconomyAndTerrain) {
  const ReadCase cases[] = {
      {R"({"op":"craft","recipe":"bread"})", R"({"recipe":"bread","times":null})"},
      {R"({"op":"craft","recipe":"bread","times":null})", R"({"times":null})"},
      {R"({"op":"craft","recipe":"bread","times":0})", R"({"times":0})"},
      {R"({"op":"craft","recipe":"bread","times":-3})", R"({"times":-3})"},
      {R"({"op":"craft","recipe":"bread","times":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"op":"craft","recipe":"bread","times":2e0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"op":"craft","recipe":"bread","times":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"op":"craft","times":"2"})", R"(invalid type: string "2", expected i64)"},
      {R"({"op":"feed_flock","flock":"sheep"})", R"({"times":null})"},
      {R"({"op":"flock_auto","flock":"sheep"})", "missing field `on`"},
      {R"({"op":"flock_auto","flock":"sheep","on":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"op":"set_reserve","resource":"wood"})", R"({"fixed":null,"percent":null})"},
      {R"({"op":"set_reserve","resource":"wood","percent":25})", R"({"percent":25.0})"},
      {R"({"op":"set_reserve","resource":"wood","fixed":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"op":"send_cart","from":"a","to":"b","goods":{}})", R"(invalid type: string "a", expected i64)"},
      {R"({"op":"send_cart","from":1,"to":2,"goods":{}})", R"({"goods":{}})"},
      {R"({"op":"send_cart","from":1,"to":2,"goods":{"hay":2,"hay":5}})", R"({"goods":{"hay":5}})"},
      {R"({"op":"send_cart","from":1,"to":2,"goods":{"hay":null}})", "invalid type: null, expected i64"},
      {R"({"op":"send_cart","from":1,"to":2,"goods":[]})", "invalid type: sequence, expected a map"},
      {R"({"op":"send_cart","from":1,"to":2,"goods":null})", "invalid type: null, expected a map"},
      {R"({"op":"send_cart","to":2,"goods":{}})", "missing field `from`"},
      {R"({"op":"send_cart"})", "missing field `from`"},
      {R"(["send_cart",1,2,{},0])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"op":"set_terrain_zones","zones":[]})", R"({"zones":[]})"},
      {R"({"op":"set_terrain_zones","zones":null})", "invalid type: null, expected a sequence"},
      {R"({"op":"set_terrain_zones"})", "missing field `zones`"},
      {R"({"op":"set_terrain_zones","zones":[5]})", "invalid type: integer `5`, expected struct Zone"},
      {R"({"op":"set_terrain_zones","zones":[{"kind":"lake","x":3,"z":1.5,"r":2,"depth":9}]})",
       R"({"zones":[{"kind":"lake","x":3.0,"z":1.5,"r":2.0}]})"},
      {R"({"op":"set_terrain_zones","zones":[["lake",3,1.5,2]]})",
       R"({"zones":[{"kind":"lake","x":3.0,"z":1.5,"r":2.0}]})"},
      {R"({"op":"set_terrain_zones","zones":[["lake",3,1.5]]})", "invalid length 3, expected struct Zone with 4 elements"},
      {R"({"op":"set_terrain_zones","zones":[{"kind":"lake","r":1}]})", "missing field `x`"},
      {R"({"op":"set_terrain_zones","zones":[{"kind":"a","x":1,"z":1,"r":1},{"kind":"b","x":1,"z":1}]})",
       "missing field `r`"},
      {R"({"op":"patch_plan","crops":[]})", R"({"crops":[]})"},
      {R"({"op":"patch_plan","crops":["wheat",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"op":"patch_plan","crops":null})", "invalid type: null, expected a sequence"},
      {R"({"op":"charter","vorlen_id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"charter","vorlen_id":9223372036854775807})", R"({"vorlen_id":9223372036854775807})"},
      {R"({"op":"festival","note":{"x":1}})", "missing field `id`"},
      {R"(["craft","x"])", "invalid length 1, expected struct variant Rpc::Craft with 2 elements"},
      {R"(["craft","x",null])", R"({"recipe":"x","times":null})"},
      {R"(["festival"])", "invalid length 0, expected struct variant Rpc::Festival with 1 element"},
  };
  for (const auto& c : cases) check_read(c);
}

}  // namespace
}  // namespace vorlen
