#pragma once

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

// libSceNet: the socket entry points over the socket calls, with libSceNet's status codes and
// errno, the byte-order helpers and the address texts.
namespace Libraries::Net {

/// libSceNet's errno of the calling thread. The socket entry points answer a non-negative
/// result unchanged; else the socket layer's errno e becomes this errno and the status
/// 0x80410100 + e (38 reads as 9, 167 as 4; a whole status code stored as the errno is
/// returned itself, with errno 205). An interrupted call is made once more.
s32* sceNetErrnoLoc();

s32 sceNetSocket(const char* name, s32 family, s32 type, s32 protocol);
s32 sceNetSocketClose(s32 s);
s32 sceNetBind(s32 s, const void* addr, u32 addrlen);
s32 sceNetConnect(s32 s, const void* addr, u32 addrlen);
s32 sceNetListen(s32 s, s32 backlog);
s32 sceNetAccept(s32 s, void* addr, u32* addrlen);
s32 sceNetShutdown(s32 s, s32 how);
s32 sceNetGetsockname(s32 s, void* addr, u32* addrlen);
s32 sceNetGetpeername(s32 s, void* addr, u32* addrlen);
s32 sceNetSetsockopt(s32 s, s32 level, s32 optname, const void* optval, u32 optlen);
s32 sceNetGetsockopt(s32 s, s32 level, s32 optname, void* optval, u32* optlen);
s32 sceNetRecv(s32 s, void* buf, u64 len, s32 flags);
s32 sceNetRecvfrom(s32 s, void* buf, u64 len, s32 flags, void* addr, u32* addrlen);
s32 sceNetRecvmsg(s32 s, void* msg, s32 flags);
s32 sceNetSend(s32 s, const void* buf, u64 len, s32 flags);
s32 sceNetSendto(s32 s, const void* buf, u64 len, s32 flags, const void* addr, u32 addrlen);
s32 sceNetSendmsg(s32 s, const void* msg, s32 flags);
s32 sceNetSocketAbort(s32 s, s32 flags);

u32 sceNetHtonl(u32 value);
u32 sceNetNtohl(u32 value);
u16 sceNetHtons(u16 value);
u16 sceNetNtohs(u16 value);
u64 sceNetHtonll(u64 value);
u64 sceNetNtohll(u64 value);

/// What sceNetGetSockInfo tells of one socket (160 bytes; addresses and ports in network
/// order).
struct OrbisNetSockInfo {
    char name[32];
    u32 reserved0;
    s32 socket_id;
    u8 socket_type;
    u8 reserved1[3];
    u32 recv_queue_length;
    u32 send_queue_length;
    u32 local_address;
    u32 remote_address;
    u16 local_port;
    u16 remote_port;
    u32 reserved2;
    s32 state;
    s32 flags;
    u8 reserved3[24];
    s32 recv_buffer_size;
    s32 send_buffer_size;
    u8 reserved4[52];
};
static_assert(sizeof(OrbisNetSockInfo) == 160);

/// The record of socket s into info[0], or (s negative) of up to n sockets in descriptor
/// order; with a null info and a negative s, the number of sockets.
s32 sceNetGetSockInfo(s32 s, OrbisNetSockInfo* info, s32 n, s32 flags);

s32 sceNetInit();
/// Writes the host's 6-byte hardware address (zero until one was found); 22 for a null addr.
s32 sceNetGetMacAddress(u8* addr, s32 flags);
s32 sceNetPoolCreate(const char* name, s32 size, s32 flags);

/// The text of an address of family 2 or 28 into dst (size bytes); null with the errno 28 when
/// it does not fit, 47 for another family, 14 for a record that cannot be read or written.
const char* sceNetInetNtop(s32 family, const void* src, char* dst, u32 size);
/// 1 and the address bytes for a valid text, 0 for an invalid one, -1 with the errno 47 for
/// another family or 14 for a text or record that cannot be read or written.
s32 sceNetInetPton(s32 family, const char* src, void* dst);
/// sceNetInetPton; the flags change nothing.
s32 sceNetInetPtonEx(s32 family, const char* src, void* dst, s32 flags);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Net
