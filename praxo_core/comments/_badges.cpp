// The tables themselves live in the display module; this library only re-offers them.
#include "praxo_core/comments/_badges.hpp"
