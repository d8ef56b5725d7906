// The shared records are plain data; this library exists so that every reader loads one
// definition of them.
#include "praxo_core/core/models.hpp"
