/*
 * Hands the command line to HvxCliMain, whose result becomes the exit status.
 */
#include "CLIClientImpl.h"

int main(int argc, char** argv)
{
    return HvxCliMain(argc, argv);
}
