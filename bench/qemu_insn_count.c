/* A qemu-user plugin that counts the guest instructions a program runs
 * between marks it sets itself, for scripts/bench.sh's figures of the
 * board's build:
 *
 *   qemu-arm -plugin ./libpandel-insn-count.so,out=FILE PROGRAM ...
 *
 * The program marks a measured stretch by calling getpid with the first
 * argument 0x70616e64 ("pand") and the second 1 at its start and 0 at its
 * end (bench/insn_mark.h); getpid takes no arguments, so the marks change
 * nothing else. At exit FILE gets one line:
 *
 *   instructions N stretches M total T
 *
 * N is the guest instructions run inside the stretches, M how many there
 * were, T the instructions of the whole run. Every translated block adds
 * its instruction count when it starts to run, so a count is of
 * instructions executed, one each whatever their kind (a NEON instruction
 * on sixteen bytes counts one, like an add); it knows nothing of cycles,
 * caches or the pipeline. The kernel's side of a system call is not a
 * guest instruction and is not counted; the C library's code is.
 *
 * Debian's qemu packages ship no qemu-plugin.h; the few declarations used
 * here are those of qemu's plugin API, whose calls below have kept their
 * form since qemu 4.2. Where the header is installed, it is used instead. */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if __has_include(<qemu-plugin.h>)
#include <qemu-plugin.h>
#else
#define QEMU_PLUGIN_EXPORT __attribute__((visibility("default")))
#define QEMU_PLUGIN_VERSION 1
typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
enum qemu_plugin_cb_flags {
    QEMU_PLUGIN_CB_NO_REGS,
    QEMU_PLUGIN_CB_R_REGS,
    QEMU_PLUGIN_CB_RW_REGS,
};
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_syscall_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_index,
                                              int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                              uint64_t a8);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
#endif

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

/* The mark's first argument: "pand". */
#define MARK_WORD 0x70616e64u

static uint64_t total;     /* every instruction run so far */
static uint64_t inside;    /* instructions inside closed stretches */
static uint64_t stretches; /* closed stretches */
static uint64_t opened_at; /* total when the open stretch began */
static bool open_stretch;
static char out_path[4096];

/* Runs as a block starts; its instruction count rides in the pointer. */
static void block_runs(unsigned int vcpu_index, void *userdata) {
    (void)vcpu_index;
    total += (uintptr_t)userdata;
}

static void block_translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_cb(tb, block_runs, QEMU_PLUGIN_CB_NO_REGS,
                                         (void *)(uintptr_t)qemu_plugin_tb_n_insns(tb));
}

/* A block ends at the system call, so the block holding a mark has been
 * counted when the mark is seen: a stretch runs from the instruction after
 * its start mark to its end mark, both included. */
static void system_call(qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num, uint64_t a1,
                        uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                        uint64_t a7, uint64_t a8) {
    (void)id, (void)vcpu_index, (void)num, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7,
        (void)a8;
    if ((a1 & 0xFFFFFFFFu) != MARK_WORD)
        return;
    if ((a2 & 0xFFFFFFFFu) == 1 && !open_stretch) {
        opened_at = total;
        open_stretch = true;
    } else if ((a2 & 0xFFFFFFFFu) == 0 && open_stretch) {
        inside += total - opened_at;
        ++stretches;
        open_stretch = false;
    }
}

static void at_exit(qemu_plugin_id_t id, void *userdata) {
    (void)id, (void)userdata;
    FILE *out = out_path[0] != '\0' ? fopen(out_path, "w") : stderr;
    if (out == NULL)
        return;
    fprintf(out, "instructions %" PRIu64 " stretches %" PRIu64 " total %" PRIu64 "\n", inside,
            stretches, total);
    if (out != stderr)
        fclose(out);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv) {
    (void)info;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) != 0 || strlen(argv[i] + 4) >= sizeof out_path) {
            fprintf(stderr, "pandel-insn-count: unknown argument %s (out=FILE)\n", argv[i]);
            return -1;
        }
        strcpy(out_path, argv[i] + 4);
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, block_translated);
    qemu_plugin_register_vcpu_syscall_cb(id, system_call);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    return 0;
}
