// The rule by which a transport's Read decides that an answer has ended.
#ifndef QX_PORT_READ_RULE_H
#define QX_PORT_READ_RULE_H

#endif
