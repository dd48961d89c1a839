#include "read_rule.h"
