/* qovaesbin
 *
 * The order of the player's set-up across the sink bins of one pipeline:
 * one lock and condition for the process, the bins that are undecided now
 * and those whose waits are stopped.
 */
#include "playerorder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// Lets one bin's streaming thread sleep until the bins of the other kind under the same top-level
// parent are decided. State changes and pad events edit two process-wide lists under one lock and
// wake the sleepers, which then recheck the lists in player_order_wait. The lists hold bare
// pointers, so a bin must be forgotten before its memory goes.
GST_DEBUG_CATEGORY_STATIC (player_order_debug);
#define GST_CAT_DEFAULT player_order_debug

namespace {

struct Undecided
{
  GstObject *bin;
  bool video;
};

std::mutex order_lock;
std::condition_variable order_changed;
std::vector<Undecided> undecided; /* under order_lock */
std::vector<GstObject *> stopped; /* under order_lock */
// Named for the bin that waits: an audio bin whose video bin is decided after 1.5 s goes on then,
// or after 4 s if it never is.
constexpr auto kAudioHold = std::chrono::seconds (4);
constexpr auto kVideoHold = std::chrono::seconds (1);

void
init_debug ()
{
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    GST_DEBUG_CATEGORY_INIT (player_order_debug, "qovaesbinorder", 0,
        "order of the player's set-up across the qovaes sink bins");
    g_once_init_leave (&once, 1);
  }
}

/* order_lock held. */
template <typename T, typename Is>
void
set_member (std::vector<T> &list, Is is, bool member, const T &value)
{
  // A repeated add keeps the first entry and a repeated removal does nothing.
  auto it = std::find_if (list.begin (), list.end (), is);
  if (member && it == list.end ())
    list.push_back (value);
  else if (!member && it != list.end ())
    list.erase (it);
}

} // namespace

GstObject *
player_order_top_of (GstObject *object)
{
  GstObject *top = GST_OBJECT (gst_object_ref (object));
  GstObject *parent;
  while ((parent = gst_object_get_parent (top))) {
    gst_object_unref (top);
    top = parent;
  }
  return top;
}

void
player_order_set_undecided (GstObject *bin, bool video, bool is_undecided)
{
  std::lock_guard<std::mutex> lk (order_lock);
  set_member (
      undecided, [bin] (const Undecided &u) { return u.bin == bin; },
      is_undecided, Undecided{ bin, video });
  order_changed.notify_all ();
}

void
player_order_stop_waits (GstObject *bin, bool stop)
{
  std::lock_guard<std::mutex> lk (order_lock);
  set_member (
      stopped, [bin] (GstObject *b) { return b == bin; }, stop, bin);
  order_changed.notify_all ();
}

void
player_order_forget (GstObject *bin)
{
  player_order_set_undecided (bin, false, false);
  player_order_stop_waits (bin, false);
}

void
player_order_wait (GstObject *bin, bool video)
{
  init_debug ();
  GstObject *top = player_order_top_of (bin);
  auto pending = [bin, top, video] {
    if (std::find (stopped.begin (), stopped.end (), bin) != stopped.end ())
      return false;
    for (const Undecided &other : undecided) {
      // This also skips bin itself, which may still be undecided while it waits.
      if (other.video == video)
        continue;
      GstObject *other_top = player_order_top_of (other.bin);
      // Only the address is compared after this; the reference held on top keeps it from being
      // reused.
      gst_object_unref (other_top);
      if (other_top == top)
        return true;
    }
    return false;
  };
  std::unique_lock<std::mutex> lk (order_lock);
  if (pending ()) {
    GST_DEBUG_OBJECT (bin, "waiting for the %s bin", video ? "audio" : "video");
    if (!order_changed.wait_for (
            lk, video ? kVideoHold : kAudioHold, [&] { return !pending (); }))
      GST_INFO_OBJECT (bin, "the %s bin did not get ready in time; going on",
          video ? "audio" : "video");
  }
  // Unlocked first: if this were the last reference, finalizing a bin would call
  // player_order_forget, which takes order_lock again.
  lk.unlock ();
  gst_object_unref (top);
}
