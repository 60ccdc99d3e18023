/* A program reaching for the library's internal header: it must not find
   it, neither in an installed prefix nor through the build tree's target. */
#include <tif_internal.h>
int main(void) { return 0; }
