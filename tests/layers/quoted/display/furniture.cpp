// A display file that reaches up into the server: the layer check must
// refuse it.
#include "platform/framework.h"
#include "server/pandel.h"
