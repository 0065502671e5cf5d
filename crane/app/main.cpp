// crane: the controller of the gantry crane that loads bags onto trucks.
#include "crane/app/app.h"

int main(int argc, char** argv) {
  return crane::RunCrane(argc, argv);
}
