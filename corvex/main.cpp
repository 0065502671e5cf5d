// corvex: the line relay hub that crane, vantor and pellor connect to.
#include "corvex/relay_process.h"

int main(int argc, char** argv) {
  return corvex::RunCorvex(argc, argv);
}
