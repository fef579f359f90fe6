#include "SelfCopy.h"
