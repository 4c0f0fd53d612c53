// A front end that sequences the steps itself: what layers_test refuses.
#include "flow/attempt.h"
#include "flow/run.h"
