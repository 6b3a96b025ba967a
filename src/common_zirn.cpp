#include "zirn.h"
