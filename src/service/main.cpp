// tarnixd: the print service.
#include "service/startup.h"

int main(int argc, char** argv) { tarnix::runTarnixd(argc, argv); }
