/*
 * Runs tessera-info over the process arguments, writing reports to standard output.
 */
#include <cstdio>

#include "tessera_info.h"

int main(int argc, char** argv) { return TesseraInfoRun(argc, argv, stdout); }
