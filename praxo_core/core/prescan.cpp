// The pre-analysis itself joins the records of prescan.hpp here.
#include "praxo_core/core/prescan.hpp"
