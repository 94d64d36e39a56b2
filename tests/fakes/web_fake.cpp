// Stand-ins for the public web; see web_fake.h.
#include "tests/fakes/web_fake.h"

#include "tests/fakes/test_ca.h"

namespace vorlen::fakes {

web::Resolver table_resolver(std::map<std::string, std::vector<std::string>> table,
                             std::shared_ptr<std::vector<std::string>> asked) {
  return
      [table = std::move(table), asked](const std::string& host, std::uint16_t, web::Deadline,
                                        const CancelToken&) -> Result<std::vector<web::IpAddress>> {
        if (asked) asked->push_back(host);
        auto it = table.find(host);
        if (it == table.end()) return Error("Name or service not known");
        std::vector<web::IpAddress> out;
        for (const std::string& text : it->second) {
          if (auto ip = web::parse_ip(text)) out.push_back(*ip);
        }
        return out;
      };
}

ScopedWebClient::ScopedWebClient(web::WebClientOptions options)
    : client_(std::make_shared<const web::WebClient>(std::move(options))) {
  web::set_web_client(client_);
}

ScopedWebClient::~ScopedWebClient() { web::set_web_client(nullptr); }

web::WebClientOptions test_web_options(std::map<std::string, std::vector<std::string>> table,
                                       bool loopback_names) {
  web::WebClientOptions o;
  o.resolver = table_resolver(std::move(table));
  o.loopback_names = loopback_names;
  o.ca_file = test_ca().ca_file;
  return o;
}

std::string search_page(const std::vector<SearchHit>& hits) {
  std::string page =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>results</title>\n"
      "<style>.result__a{color:#1a0dab}</style>\n</head>\n<body>\n"
      "<form action=\"/html/\" method=\"post\"><input name=\"q\" class=\"search__input\"></form>\n"
      "<div id=\"links\" class=\"results\">\n";
  for (const SearchHit& hit : hits) {
    page +=
        "<div class=\"result results_links results_links_deep web-result\">\n"
        "  <div class=\"links_main links_deep result__body\">\n"
        "    <h2 class=\"result__title\">\n"
        "      <a rel=\"nofollow\" class=\"result__a\" href=\"" +
        hit.href + "\">" + hit.title + "</a>\n    </h2>\n";
    if (!hit.snippet.empty()) {
      page +=
          "    <a class=\"result__snippet\" href=\"" + hit.href + "\">" + hit.snippet + "</a>\n";
    }
    page += "  </div>\n</div>\n";
  }
  page += "</div>\n</body>\n</html>\n";
  return page;
}

}  // namespace vorlen::fakes
