/*
 * Hands the command line to TesseraExportRun and exits with the status it returns.
 */
#include "tessera_export.h"

int main(int argc, char** argv) { return TesseraExportRun(argc, argv); }
