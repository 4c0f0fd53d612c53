// A window that calls the steps itself: what layers_test refuses.
#include "flow/steps.h"
#include "flow/watch.h"
