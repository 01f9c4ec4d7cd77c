/*
 * hvx-sandbox COMMAND [ARG...]
 *
 * Runs a command in a private mount and network namespace: tmpfs over /opt
 * (so the install root /opt/veltrane/halvex/ and /opt/.veltrane/ are empty and
 * private) and over the user's home, loopback up and nothing else reachable.
 * Tests use the real paths and the agent port without touching the machine.
 * Without root a user namespace maps the caller to root.
 *
 * Every test starts here, so this is a small program that starts nothing but
 * the command itself, in its own process (no fork: ctest's timeout signal
 * reaches the test).
 *
 * Environment: HVX_IN_SANDBOX=1 runs the command as it is (already inside);
 * HVX_SANDBOX_KEEP names the tree that stays reachable (default: the widest
 * folder holding both the command and the working folder).
 * Exit status: 125 when the sandbox cannot be set up, 127 when the command
 * does not exist, 126 when it cannot be run.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define SETUP_FAILED 125

static _Noreturn void fail(int status, const char *format, ...)
{
    int saved = errno;
    char what[PATH_MAX + 128];
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    fprintf(stderr, "hvx-sandbox: %s: %s\n", what, strerror(saved));
    exit(status);
}

static _Noreturn void run(char **argv)
{
    execvp(argv[0], argv);
    int status = (errno == ENOENT || errno == ENOTDIR) ? 127 : 126;
    fail(status, "%s", argv[0]);
}

/* True when "path/" starts with "folder/", as the shell compared them. */
static int lies_in(const char *path, const char *folder)
{
    size_t n = strlen(folder);
    if (strncmp(path, folder, n) != 0)
        return 0;
    return path[n] == '/' || (path[n] == '\0' && n > 0);
}

static int hidden(const char *path, const char *home)
{
    return lies_in(path, "/opt") || lies_in(path, home);
}

/* The working folder as the caller's shell names it (links kept). */
static void working_folder(char *out)
{
    const char *pwd = getenv("PWD");
    struct stat named, real;
    if (pwd && pwd[0] == '/' && strlen(pwd) < PATH_MAX && stat(pwd, &named) == 0 && stat(".", &real) == 0 &&
        named.st_dev == real.st_dev && named.st_ino == real.st_ino) {
        strcpy(out, pwd);
        return;
    }
    if (!getcwd(out, PATH_MAX))
        fail(SETUP_FAILED, "working folder");
}

/* The file a shell would run for name, resolved to its real path. */
static int find_command(const char *name, char *out)
{
    if (strchr(name, '/'))
        return realpath(name, out) != NULL;
    const char *path = getenv("PATH");
    if (!path)
        path = "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const char *end = strchrnul(path, ':');
        char candidate[PATH_MAX];
        int dir_len = (int)(end - path);
        if (dir_len == 0)
            snprintf(candidate, sizeof candidate, "./%s", name);
        else
            snprintf(candidate, sizeof candidate, "%.*s/%s", dir_len, path, name);
        struct stat st;
        if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0)
            return realpath(candidate, out) != NULL;
        if (*end == '\0')
            return 0;
        path = end + 1;
    }
}

/* The widest folder that holds both the command and the working folder;
 * the command's own folder when only the root would hold both. */
static void widest_keep(const char *command, const char *cwd, char *keep)
{
    char folder[PATH_MAX];
    strcpy(folder, command);
    *strrchr(folder, '/') = '\0';
    if (folder[0] == '\0')
        strcpy(folder, "/");
    strcpy(keep, folder);
    while (strcmp(keep, "/") != 0 && !lies_in(cwd, keep)) {
        *strrchr(keep, '/') = '\0';
        if (keep[0] == '\0')
            strcpy(keep, "/");
    }
    if (strcmp(keep, "/") == 0)
        strcpy(keep, folder);
}

static void write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        fail(SETUP_FAILED, "open %s", path);
    ssize_t len = (ssize_t)strlen(text);
    if (write(fd, text, (size_t)len) != len)
        fail(SETUP_FAILED, "write %s", path);
    close(fd);
}

/* Private namespaces; without root a user namespace maps the caller to root. */
static void enter_namespaces(void)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWNET;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0)
        fail(SETUP_FAILED, "unshare");
    if (uid != 0) {
        char map[64];
        write_file("/proc/self/setgroups", "deny");
        snprintf(map, sizeof map, "0 %u 1", (unsigned)uid);
        write_file("/proc/self/uid_map", map);
        snprintf(map, sizeof map, "0 %u 1", (unsigned)gid);
        write_file("/proc/self/gid_map", map);
    }
    /* Before any mount: a shared root would carry them to the machine. */
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
        fail(SETUP_FAILED, "make / private");
}

static void loopback_up(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(SETUP_FAILED, "socket");
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strcpy(request.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        fail(SETUP_FAILED, "loopback flags");
    request.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        fail(SETUP_FAILED, "loopback up");
    close(fd);
}

static void make_folders(const char *path)
{
    char partial[PATH_MAX];
    snprintf(partial, sizeof partial, "%s", path);
    for (char *slash = strchr(partial + 1, '/');; slash = strchr(slash + 1, '/')) {
        if (slash)
            *slash = '\0';
        if (mkdir(partial, 0777) != 0 && errno != EEXIST)
            fail(SETUP_FAILED, "mkdir %s", partial);
        if (!slash)
            return;
        *slash = '/';
    }
}

static void mount_tmpfs(const char *source, const char *target, const char *options)
{
    if (mount(source, target, "tmpfs", 0, options) != 0)
        fail(SETUP_FAILED, "tmpfs on %s", target);
}

static void bind_tree(const char *from, const char *to)
{
    if (mount(from, to, NULL, MS_BIND | MS_REC, NULL) != 0)
        fail(SETUP_FAILED, "bind %s on %s", from, to);
}

/* Where the stash is made: the temporary folder, unless the sandbox hides it. */
static void stash_parent(const char *home, char *out)
{
    const char *tmp = getenv("TMPDIR");
    if (!tmp || !*tmp)
        tmp = "/tmp";
    if (!realpath(tmp, out) || hidden(out, home))
        strcpy(out, "/tmp");
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: hvx-sandbox COMMAND [ARG...]\n");
        return SETUP_FAILED;
    }
    const char *inside = getenv("HVX_IN_SANDBOX");
    if (inside && strcmp(inside, "1") == 0)
        run(argv + 1);

    const char *home_env = getenv("HOME");
    if (!home_env || !*home_env)
        setenv("HOME", "/root", 1);
    char home[PATH_MAX];
    snprintf(home, sizeof home, "%s", getenv("HOME"));

    char cwd[PATH_MAX];
    working_folder(cwd);
    setenv("HVX_SANDBOX_CWD", cwd, 1);

    char keep[PATH_MAX];
    const char *asked = getenv("HVX_SANDBOX_KEEP");
    if (!asked || !*asked) {
        char command[PATH_MAX];
        if (!find_command(argv[1], command)) {
            fprintf(stderr, "hvx-sandbox: %s: command not found\n", argv[1]);
            return 127;
        }
        widest_keep(command, cwd, keep);
    } else if (!realpath(asked, keep)) {
        fail(SETUP_FAILED, "HVX_SANDBOX_KEEP %s", asked);
    }
    setenv("HVX_SANDBOX_KEEP", keep, 1);

    enter_namespaces();
    loopback_up();

    /* The tree that holds the command (build and source trees) stays
     * reachable even when it lies under a folder about to be hidden. The
     * stash that carries it across is a folder of the machine's, so it goes
     * again at once: a run leaves nothing behind. */
    char stash[PATH_MAX] = "";
    if (hidden(keep, home)) {
        char parent[PATH_MAX];
        stash_parent(home, parent);
        snprintf(stash, sizeof stash, "%s/hvx-sandbox.XXXXXX", parent);
        if (!mkdtemp(stash))
            fail(SETUP_FAILED, "mkdtemp %s", stash);
        bind_tree(keep, stash);
    }
    mount_tmpfs("hvx-opt", "/opt", "mode=0755");
    make_folders("/opt/veltrane/halvex");
    mount_tmpfs("hvx-home", home, "mode=0700");
    if (stash[0]) {
        make_folders(keep);
        bind_tree(stash, keep);
        if (umount2(stash, MNT_DETACH) != 0)
            fail(SETUP_FAILED, "umount %s", stash);
        if (rmdir(stash) != 0)
            fail(SETUP_FAILED, "rmdir %s", stash);
    }

    setenv("HVX_IN_SANDBOX", "1", 1);
    if (chdir(cwd) != 0)
        fail(SETUP_FAILED, "cd %s", cwd);
    setenv("PWD", cwd, 1);
    run(argv + 1);
}
