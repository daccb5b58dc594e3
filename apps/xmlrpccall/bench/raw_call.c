/* One GetTable call as bare as a client can make it: a process that opens a
 * loopback connection, writes the request bytes, reads the reply to the
 * server's close and checks its code is 0.  Nothing is built or decoded:
 * the floor of a one-call process.
 *
 * Usage: raw_call PORT DATABASE TABLE     (exit 0 when the reply's code is 0)
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    char body[1024];
    const int bodyLength = snprintf(body, sizeof body,
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall>\r\n"
                                    "<methodName>GetTable</methodName>\r\n<params>\r\n<param><value><string>%s"
                                    "</string></value></param>\r\n<param><value><string>SELECT * FROM %s "
                                    "</string></value></param>\r\n</params>\r\n</methodCall>\r\n",
                                    argv[2], argv[3]);
    char request[2048];
    const int length = snprintf(request, sizeof request,
                                "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: text/xml\r\n"
                                "Connection: close\r\nContent-Length: %d\r\n\r\n%s",
                                argv[1], bodyLength, body);
    if (bodyLength <= 0 || (size_t)bodyLength >= sizeof body || length <= 0 || (size_t)length >= sizeof request)
        return 2;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 1;
    /* Every read and write bounded. */
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        send(fd, request, (size_t)length, MSG_NOSIGNAL) != length)
        return 1;
    static char reply[1 << 20];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof reply - 1 && (n = recv(fd, reply + got, sizeof reply - 1 - got, 0)) > 0)
        got += (size_t)n;
    close(fd);
    reply[got] = '\0';
    return strstr(reply, "<value><i4>0</i4></value>") != NULL ? 0 : 1;
}
