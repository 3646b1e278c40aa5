// The floor for GET /api/dev over a large whitelist: the same sequence of tool runs that the
// service makes (`dev show -j`, then `dev show -s K -j` for K = 1, 33, 65, ... while K <= totalNums,
// stopping at an empty page), each started with posix_spawn and drained of both output streams,
// with nothing else around them: no decoding, no JSON beyond finding totalNums and an empty page.
//
//   dev_listing_floor TOOL [REPEATS]
//
// Prints one line per repetition: "<milliseconds> <runs> <bytes>", then "min <milliseconds>".
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kPageSize = 32 };

struct buffer {
  char* data;
  size_t size;
  size_t capacity;
};

static void append(struct buffer* b, const char* bytes, size_t n) {
  if (b->size + n + 1 > b->capacity) {
    size_t capacity = b->capacity ? b->capacity : 65536;
    while (b->size + n + 1 > capacity) capacity *= 2;
    b->data = realloc(b->data, capacity);
    if (b->data == NULL) {
      perror("realloc");
      exit(2);
    }
    b->capacity = capacity;
  }
  memcpy(b->data + b->size, bytes, n);
  b->size += n;
  b->data[b->size] = '\0';
}

// Runs `tool` with `args` and collects standard output into `out` (standard error is drained and
// counted too); returns the exit status, or -1 when it cannot run.
static int run(const char* tool, char* const args[], struct buffer* out, size_t* err_bytes) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, tool, &actions, NULL, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return -1;
  }
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_streams = 2;
  char chunk[65536];
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        if (i == 0) {
          append(out, chunk, (size_t)n);
        } else {
          *err_bytes += (size_t)n;
        }
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static long long total_nums(const char* text) {
  const char* at = strstr(text, "\"totalNums\"");
  if (at == NULL) return 0;
  at += strlen("\"totalNums\"");
  while (*at == ' ' || *at == ':') ++at;
  return strtoll(at, NULL, 10);
}

// An empty page: "data_list" absent or followed by "[" and "]" with only blanks between.
static int empty_page(const char* text) {
  const char* at = strstr(text, "\"data_list\"");
  if (at == NULL) return 1;
  at = strchr(at, '[');
  if (at == NULL) return 1;
  ++at;
  while (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t') ++at;
  return *at == ']';
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s TOOL [REPEATS]\n", argv[0]);
    return 2;
  }
  char* tool = argv[1];
  int repeats = argc > 2 ? atoi(argv[2]) : 1;
  double best = -1;
  struct buffer out = {0};
  for (int r = 0; r < repeats; ++r) {
    double start = now_ms();
    size_t bytes = 0, err_bytes = 0;
    int runs = 1;
    out.size = 0;
    char* first_args[] = {tool, "dev", "show", "-j", NULL};
    if (run(tool, first_args, &out, &err_bytes) != 0) {
      fprintf(stderr, "first run failed\n");
      return 1;
    }
    bytes += out.size;
    long long total = total_nums(out.data ? out.data : "");
    if (total > kPageSize) {
      for (long long index = 1; index <= total; index += kPageSize) {
        char word[32];
        snprintf(word, sizeof word, "%lld", index);
        char* page_args[] = {tool, "dev", "show", "-s", word, "-j", NULL};
        out.size = 0;
        ++runs;
        if (run(tool, page_args, &out, &err_bytes) != 0) {
          fprintf(stderr, "page %lld failed\n", index);
          return 1;
        }
        bytes += out.size;
        if (empty_page(out.data ? out.data : "")) break;
      }
    }
    double elapsed = now_ms() - start;
    printf("%.1f %d %zu\n", elapsed, runs, bytes + err_bytes);
    if (best < 0 || elapsed < best) best = elapsed;
  }
  printf("min %.1f\n", best);
  free(out.data);
  return 0;
}
