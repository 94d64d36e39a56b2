// Hands the petition answers, the terminal panel's command and the allow
// rules' view and removal to the dispatcher, and the budget to the petition
// answers. Call once at start-up; services installed by others are kept.
#pragma once

namespace vorlen::petitions {

void install_petitions();

}  // namespace vorlen::petitions
