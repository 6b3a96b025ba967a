// The functions_lundra engine is being written.
#include "zirn.h"
