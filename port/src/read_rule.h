// Moved to port/rule/ (the answer framer, a target of its own).
#include "../rule/read_rule.h"
