#include "mdf/One2One.h"

// Identity: everything comes from the base class. The source file exists so
// that every conversion has its own translation unit.
