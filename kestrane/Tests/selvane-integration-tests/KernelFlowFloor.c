/* The floor of the kernel flow benchmark: the least a filter on netfilter's queue can do per flow. It reads
 * queue <number> as the kernel flow source does (whole packets, fail-open, segmentation offload packets
 * whole) and lets every packet go on at once with the allowed mark, which the kernel flow source's own rules
 * (installed by the benchmark) copy to the connection; with those rules only a connection's first data
 * packet is queued, so one trip per flow.
 *
 *   kestrane_kernel_flow_floor <queue number> <allowed mark>
 *
 * Prints "ready" once it reads the queue; runs until it is killed. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnfnetlink/libnfnetlink.h>

static unsigned allowed;

static int judge(struct nfq_q_handle* queue, struct nfgenmsg* message, struct nfq_data* data, void* context) {
    (void)message;
    (void)context;
    struct nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header) nfq_set_verdict2(queue, ntohl(header->packet_id), NF_ACCEPT, nfq_get_nfmark(data) | allowed, 0, NULL);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <queue number> <allowed mark>\n", argv[0]);
        return 2;
    }
    allowed = (unsigned)strtoul(argv[2], NULL, 0);
    struct nfq_handle* handle = nfq_open();
    struct nfq_q_handle* queue = handle ? nfq_create_queue(handle, (unsigned short)atoi(argv[1]), judge, NULL) : NULL;
    const unsigned flags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO;
    if (!queue || nfq_set_mode(queue, NFQNL_COPY_PACKET, 0xffff) < 0 || nfq_set_queue_maxlen(queue, 4096) < 0 ||
        nfq_set_queue_flags(queue, flags, flags) < 0) {
        perror("cannot read the queue");
        return 1;
    }
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 8u * 1024 * 1024);
    printf("ready\n");
    fflush(stdout);
    static char buffer[0x10000 + 4096];
    for (;;) {
        ssize_t n = recv(nfq_fd(handle), buffer, sizeof buffer, 0);
        if (n > 0) {
            nfq_handle_packet(handle, buffer, (int)n);
        } else if (n < 0 && errno != EINTR && errno != ENOBUFS) {
            perror("cannot read the queue");
            return 1;
        }
    }
}
