/*
 * Hands the process arguments to quorin::run and returns its exit status.
 */
#include "lib.h"

int main(int argc, char** argv) { return quorin::run(argc, argv); }
