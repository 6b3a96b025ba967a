// The functions_korvel engine is being written.
#include "zirn.h"
