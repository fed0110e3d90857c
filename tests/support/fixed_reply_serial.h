// A serial backend that costs next to nothing: one port whose device answers from fixed
// storage at once, CTS following RTS, and allocates nothing. Linked instead of a real
// platform (it is the port table's local ports), it leaves the library's own work as the only thing a
// transaction spends time on, and lets every allocation of a process be counted.
//
// The device answers z, A (read and set), H, U, P, L, l, K and E; other commands get no
// reply.
#pragma once

namespace fixed_reply {

// The next reply to anything but the purge command is garbage ("?garbage\r").
void BreakNextReply();

}  // namespace fixed_reply
