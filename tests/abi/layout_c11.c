/* Pins the layout of every record of the public header against the documented
 * offsets and sizes (x86-64). Compiled as strict C11; running it checks nothing
 * more, the compile is the test. */
#include <stddef.h>

#include "brenvo.h"

#include "layout_asserts.inc"

int main(void) { return 0; }
