/* The read floor of the listing figures: what any program must do to list the same directories
 * and read the same files, and nothing else (no decoding, no output). Written in plain C with
 * one reused buffer, so that the ratio against it is the cost of everything a command adds.
 *
 *   kestrom-bench-floor mission <mission-dir>    mission.json and every file in milestones/
 *   kestrom-bench-floor missions <state-dir>     <mission>/mission.json of every mission
 *   kestrom-bench-floor milestones <state-dir>   every file in every <mission>/milestones/
 *
 * Prints nothing; exits 1 when a directory cannot be listed. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* buf;
static size_t cap;
static unsigned long long total;

static void read_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t used = 0;
  for (;;) {
    if (used == cap) {
      cap = cap ? cap * 2 : 65536;
      buf = realloc(buf, cap);
      if (!buf) exit(1);
    }
    ssize_t n = read(fd, buf + used, cap - used);
    if (n <= 0) break;
    used += (size_t)n;
  }
  total += used;
  close(fd);
}

/* Calls visit(path) for each entry of dir not starting with a dot. */
static int each_entry(const char* dir, void (*visit)(const char*)) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  char path[4096];
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    visit(path);
  }
  closedir(d);
  return 0;
}

static void read_milestones_of(const char* mission_dir) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/milestones", mission_dir);
  each_entry(dir, read_file);
}

static void read_mission_of(const char* mission_dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/mission.json", mission_dir);
  read_file(path);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s mission|missions|milestones <dir>\n", argv[0]);
    return 2;
  }
  int rc = 0;
  if (strcmp(argv[1], "mission") == 0) {
    read_mission_of(argv[2]);
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/milestones", argv[2]);
    rc = each_entry(dir, read_file);
  } else if (strcmp(argv[1], "missions") == 0) {
    rc = each_entry(argv[2], read_mission_of);
  } else if (strcmp(argv[1], "milestones") == 0) {
    rc = each_entry(argv[2], read_milestones_of);
  } else {
    return 2;
  }
  return rc == 0 && total > 0 ? 0 : 1;
}
