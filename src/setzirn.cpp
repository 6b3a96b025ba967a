#include "zirn.h"

int main() { return 1; }
