// A stand-in for the tool in the dev_listing benchmark: prints a pre-generated page, without a
// shell, so that the time of a run is little more than the spawn.
//
//   <pages>/first for `dev show -j`, <pages>/<K> for `dev show -s K -j`; <pages> is
//   $DEV_LISTING_PAGES.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* pages = getenv("DEV_LISTING_PAGES");
  if (pages == NULL || argc < 4 || strcmp(argv[1], "dev") != 0 || strcmp(argv[2], "show") != 0) {
    fputs("usage: DEV_LISTING_PAGES=DIR standin dev show [-s K] -j\n", stderr);
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", pages, strcmp(argv[3], "-s") == 0 && argc > 4 ? argv[4] : "first");
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    if (write(1, buffer, (size_t)n) != n) return 1;
  }
  return n < 0;
}
