/* Runs inside the VM for the fixture's own test: reports whether /dev/uinput is a
   character device and echoes one environment word, then exits with the code it was given. */

#include <sys/stat.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  struct stat st = {0};
  const int device = stat("/dev/uinput", &st) == 0 && S_ISCHR(st.st_mode);
  const char* word = getenv("QUORBEL_VM_WORD");
  printf("probe: uinput %s\n", device ? "present" : "absent");
  printf("probe: word [%s]\n", word != NULL ? word : "");
  printf("probe: arg [%s]\n", argc > 1 ? argv[1] : "");
  return argc > 2 ? atoi(argv[2]) : 0;
}
