// peekpoke: physical memory from the command line. Exit status 255 on errors.
#include "peekpoke/peekpoke.h"

int main(int argc, char** argv) { return peekpoke::peekpoke_main(argc, argv); }
