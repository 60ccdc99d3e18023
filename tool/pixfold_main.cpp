/*
 * Entry point: runs the whole converter and returns PixfoldRun's status as the process exit
 * status.
 */
#include "pixfold_driver.h"

int main(int argc, char** argv) { return PixfoldRun(argc, argv); }
