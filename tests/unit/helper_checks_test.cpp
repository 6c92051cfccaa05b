/*
 * Unit tests of the helper's admission checks and small parsers, driven by literal inputs rather
 * than a real card. sample_ticket gives one valid ticket, and the ticket, hello and approver tests
 * each vary it one field at a time. The disk test does the same with a baseline DiskFacts, using
 * the with and confirmed lambdas. WaitingConnection puts a real pending connection behind a
 * listener so that accept_one can be driven through injected accept functions. MemoryDisk builds
 * partition tables and boot sectors in memory and hands first_fat_partition a ReadAt over them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/helper_client.h"
#include "core/hexutil.h"
#include "core/json.h"
#include "core/ticket.h"
#include "helper/card_files.h"
#include "helper/disk_facts.h"
#include "helper/listener.h"
#include "helper/read_back.h"
#include "helper/ticket_checks.h"
#include "support/temp_dir.h"

namespace {

using tarnwick_core::protocol::Ticket;
using tarnwick_core::protocol::TicketDevice;
using tarnwick_core::protocol::TicketMode;

// The secret the client presents. The ticket stores only its SHA-256 hex, so check_hello must hash
// what it is given; presenting the stored hash itself is refused below.
const std::string token(64, 'a');

// Leaves mode, ttl and diskseq at their defaults, which the expected JSON below shows as "device",
// 300 and null.
Ticket sample_ticket() {
  Ticket t;
  t.ticket_id = "tw-0123456789abcdef0123456789abcdef";
  t.issued_at_unix = 1'000'000;
  t.pipe_name = "/tmp/tw-01234567/h.sock";
  t.parent_pid = 4321;
  t.user_uid = 501;
  t.token_hash = tarnwick_core::hexutil::sha256_hex(token);
  // Fields in JSON order: position_id, os_path, model, serial, capacity_bytes, bus. The quotes in
  // the model make the writer escape them.
  t.device = TicketDevice{"sdb", "/dev/rsdb", "Card \"Reader\"", std::nullopt, 32'000'000'000, "usb"};
  t.expect_bytes = 4096;
  t.expect_uncompressed_sha256 = std::string(64, 'b');
  return t;
}

// to_json emits keys in one fixed order, so the whole text can be compared byte for byte, and
// parse_ticket must invert it exactly.
TEST(HelperTicket, WrittenInKeyOrderAndReadBack) {
  const Ticket t = sample_ticket();
  const std::string text = tarnwick_core::json::write(tarnwick_core::protocol::to_json(t));
  EXPECT_EQ(text,
            "{\"ticket_id\":\"tw-0123456789abcdef0123456789abcdef\",\"issued_at_unix\":1000000,\"ttl_secs\":300,"
            "\"pipe_name\":\"/tmp/tw-01234567/h.sock\",\"parent_pid\":4321,\"user_uid\":501,\"token_hash\":\"" +
                t.token_hash +
                "\",\"device\":{\"position_id\":\"sdb\",\"os_path\":\"/dev/rsdb\",\"model\":\"Card \\\"Reader\\\"\","
                "\"serial\":null,\"capacity_bytes\":32000000000,\"bus\":\"usb\"},\"mode\":\"device\","
                "\"expect_bytes\":4096,\"expect_uncompressed_sha256\":\"" +
                std::string(64, 'b') + "\",\"diskseq\":null}");
  // Equality of the parsed ticket proves that no field, including the escaped model and the null
  // serial, is lost in the round trip.
  EXPECT_EQ(tarnwick_core::protocol::parse_ticket(text), t);

  // The disk sequence number comes last, after every older key; a ticket without it has none.
  Ticket numbered = t;
  // The largest 64-bit value: matching its exact digits shows the number is written in full, not
  // rounded.
  numbered.diskseq = 18446744073709551615ull;
  const std::string numbered_text = tarnwick_core::json::write(tarnwick_core::protocol::to_json(numbered));
  EXPECT_TRUE(numbered_text.ends_with(",\"diskseq\":18446744073709551615}")) << numbered_text;
  EXPECT_EQ(tarnwick_core::protocol::parse_ticket(numbered_text), numbered);
  // Removing the key must give back a ticket equal to t, whose diskseq is unset, so an absent key
  // reads the same as null.
  auto without_number = nlohmann::json::parse(numbered_text);
  without_number.erase("diskseq");
  EXPECT_EQ(tarnwick_core::protocol::parse_ticket(without_number.dump()), t);
}

// Each variant breaks one rule: a required key missing, an unknown mode, a negative uid, a
// fractional count, a wrongly typed diskseq, trailing text, or empty input. All must give
// EF-HELPER-DENIED with a detail that starts with "ticket: ".
TEST(HelperTicket, UnreadableTicketsAreRefused) {
  const std::string good = tarnwick_core::json::write(tarnwick_core::protocol::to_json(sample_ticket()));
  // Both lambdas reparse the good text each time, so every case differs from a valid ticket in
  // exactly one key.
  auto without = [&](const std::string& key) {
    auto doc = nlohmann::json::parse(good);
    doc.erase(key);
    return doc.dump();
  };
  auto with = [&](const std::string& key, nlohmann::json value) {
    auto doc = nlohmann::json::parse(good);
    doc[key] = value;
    return doc.dump();
  };
  for (const std::string& text :
       {without("token_hash"), without("device"), with("mode", "disk"), with("user_uid", -1), with("expect_bytes", 1.5),
        with("diskseq", -1), with("diskseq", "7"), good + "{}", std::string()}) {
    auto read = tarnwick_core::protocol::parse_ticket(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().code, "EF-HELPER-DENIED");
    EXPECT_TRUE(read.error().params.at("detail").starts_with("ticket: ")) << read.error().params.at("detail");
  }
}

// Only a path of the form /dev/r<name> yields <name>. A non-raw path, an empty name, dot segments,
// a nested path, a blank or a relative path are each denied.
TEST(HelperTicket, DiskNameComesOnlyFromARawWholeDiskPath) {
  EXPECT_EQ(tarnwick_helper::disk_name_of("/dev/rsdb"), "sdb");
  EXPECT_EQ(tarnwick_helper::disk_name_of("/dev/rmmcblk0"), "mmcblk0");
  for (const char* path : {"/dev/sdb", "/dev/r", "/dev/r../sda", "/dev/rsdb/x", "/dev/rsd b", "rsdb"}) {
    auto name = tarnwick_helper::disk_name_of(path);
    ASSERT_FALSE(name.has_value()) << path;
    EXPECT_EQ(name.error().code, "EF-HELPER-DENIED");
  }
}

// The ticket lives 300 seconds: it is accepted from issued_at through issued_at+299 and expired at
// +300. A clock reading before the issue time also counts as expired. Only device mode is served.
TEST(HelperTicket, HelloNeedsTheTokenALiveTicketAndDeviceMode) {
  const Ticket t = sample_ticket();
  Ticket file_test = t;
  file_test.mode = TicketMode::file_test;
  // Holds a reference to the ticket: t and file_test outlive the table, so no Case is copied.
  struct Case {
    const Ticket& ticket;
    std::string token;
    std::uint64_t now;
    std::string detail;  // empty: accepted
  };
  const Case cases[] = {
      {t, token, t.issued_at_unix, ""},
      {t, token, t.issued_at_unix + 299, ""},
      {t, token, t.issued_at_unix + 300, "ticket expired"},
      {t, token, t.issued_at_unix - 1, "ticket expired"},
      {t, std::string(64, 'A'), t.issued_at_unix, "token mismatch"},
      {t, t.token_hash, t.issued_at_unix, "token mismatch"},
      {file_test, token, t.issued_at_unix, "mode not supported"},
  };
  for (const Case& c : cases) {
    auto ok = tarnwick_helper::check_hello(c.ticket, c.token, c.now);
    if (c.detail.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.now;
    } else {
      ASSERT_FALSE(ok.has_value()) << c.detail;
      EXPECT_EQ(ok.error(), tarnwick_core::CoreError::make("EF-HELPER-DENIED").with("detail", c.detail));
    }
  }
  // peer_allowed takes {pid, uid} and needs both to match the ticket's parent_pid 4321 and
  // user_uid 501; either one differing refuses the peer.
  EXPECT_TRUE(tarnwick_helper::peer_allowed(t, {4321, 501}));
  EXPECT_FALSE(tarnwick_helper::peer_allowed(t, {4321, 0}));
  EXPECT_FALSE(tarnwick_helper::peer_allowed(t, {4322, 501}));
}

// approving_user takes the user from the environment text when it is set and from the real uid
// otherwise; check_approver then compares that user with the ticket's user_uid. The {"0", 501} row
// shows that the environment wins, so uid 0 is compared and refused.
TEST(HelperTicket, OnlyTheUserWhoApprovedThePromptMayHaveTheTicket) {
  const Ticket t = sample_ticket();  // uid 501's
  const struct {
    const char* approver_env;
    uid_t real_uid;
    bool taken;
  } cases[] = {
      {"501", 0, true},
      {nullptr, 501, true},
      // Started by an administrator directly: the ticket must then be root's.
      {nullptr, 0, false},
      {"1001", 0, false},
      {"0", 501, false},
      {"", 0, false},
      {"501x", 0, false},
      {"-1", 0, false},
      {"4294967295", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.approver_env ? c.approver_env : "(unset)");
    auto user = tarnwick_helper::approving_user(c.approver_env, c.real_uid);
    // A rejected environment value is carried into ok, so both kinds of refusal reach the same
    // expectations.
    auto ok = user ? tarnwick_helper::check_approver(t, *user) : std::unexpected(user.error());
    EXPECT_EQ(ok.has_value(), c.taken);
    if (!ok) {
      EXPECT_EQ(ok.error().code, "EF-HELPER-DENIED");
    }
  }
}

// judge_disk decides in layers. Identity comes first: size, model (case-sensitive), serial when
// the ticket has one, and diskseq. Then presence, the bus or removable kind, partitions, a mount
// at "/", a holder, and the capacity against expect_bytes. A swapped card therefore reports a
// mismatch even when it is also mounted, held or too small.
TEST(HelperDisk, OnlyTheConfirmedRemovableCardIsWritten) {
  const TicketDevice device{"sdb", "/dev/rsdb", "Reader", std::nullopt, 8'000'000'000, "usb"};
  tarnwick_helper::DiskFacts card;
  card.present = true;
  card.bus = "usb";
  card.size_bytes = 8'000'000'000;
  card.model = "Reader";
  card.serial = "0001";
  card.diskseq = 31;
  const std::optional<std::uint64_t> confirmed_diskseq = 31;
  const tarnwick_helper::Mount media{40, "8:17", "/media/card", "/dev/sdb1"};
  const tarnwick_helper::Mount root{1, "8:18", "/", "/dev/sdb2"};
  // Both copy the baseline and apply one change, so each row differs from the accepted card only
  // by what its lambda sets.
  auto with = [&](auto change) {
    auto facts = card;
    change(facts);
    return facts;
  };
  auto confirmed = [&](auto change) {
    auto d = device;
    change(d);
    return d;
  };
  using F = tarnwick_helper::DiskFacts;
  using D = TicketDevice;
  struct Case {
    F facts;
    D device;
    std::uint64_t expect_bytes;
    bool loops;
    std::string code;  // empty: accepted
  };
  const Case cases[] = {
      {card, device, 4096, false, ""},
      {with([](F& f) { f.bus = "mmc"; }), device, 4096, false, ""},
      {with([](F& f) { f.bus = "", f.removable = true; }), device, 4096, false, ""},
      {with([](F& f) { f.bus = "", f.loop = true; }), device, 4096, true, ""},
      {with([](F& f) { f.bus = "", f.loop = true; }), device, 4096, false, "EF-HELPER-DENIED"},
      {with([](F& f) { f.bus = "sata"; }), device, 4096, false, "EF-HELPER-DENIED"},
      {with([](F& f) { f.bus = "mmc", f.emmc = true; }), device, 4096, false, "EF-HELPER-DENIED"},
      {with([](F& f) { f.partition = true; }), device, 4096, false, "EF-HELPER-DENIED"},
      {with([&](F& f) {
         // The second mount sits at "/" on the card, which is denied outright; the row after shows
         // that a media mount alone is accepted.
         f.mounts = {media, root};
       }),
       device, 4096, false, "EF-HELPER-DENIED"},
      // Mounted file systems are the helper's to unmount once the card is known to be the right one.
      {with([&](F& f) { f.mounts = {media}; }), device, 4096, false, ""},
      {with([](F& f) { f.held = true; }), device, 4096, false, "EF-MEDIA-BUSY"},
      {with([](F& f) { f.present = false; }), device, 4096, false, "EF-MEDIA-REMOVED"},
      {with([](F& f) { f.size_bytes = 0; }), device, 4096, false, "EF-MEDIA-REMOVED"},
      {with([](F& f) { f.size_bytes += 512; }), device, 4096, false, "EF-HELPER-MISMATCH"},
      {card, confirmed([](D& d) { d.capacity_bytes.reset(); }), 4096, false, "EF-HELPER-MISMATCH"},
      // Another card of the same size: told apart by its name, and by its serial when the ticket has one.
      {with([](F& f) { f.model = "Other Reader"; }), device, 4096, false, "EF-HELPER-MISMATCH"},
      {with([](F& f) { f.model = "reader"; }), device, 4096, false, "EF-HELPER-MISMATCH"},
      {card, confirmed([](D& d) { d.serial = "0001"; }), 4096, false, ""},
      {card, confirmed([](D& d) { d.serial = "0002"; }), 4096, false, "EF-HELPER-MISMATCH"},
      {with([](F& f) { f.serial.clear(); }), confirmed([](D& d) { d.serial = "0001"; }), 4096, false,
       "EF-HELPER-MISMATCH"},
      // A swapped card is refused as such, even when it is mounted or too small.
      {with([&](F& f) { f.model = "Other", f.mounts = {media}, f.held = true; }), device, 4096, false,
       "EF-HELPER-MISMATCH"},
      {with([](F& f) { f.model = "Other"; }), device, 8'000'000'001, false, "EF-HELPER-MISMATCH"},
      {card, device, 8'000'000'000, false, ""},
      {card, device, 8'000'000'001, false, "EF-MEDIA-TOOSMALL"},
      // Same size, name and serial, but inserted (or attached) after the confirmation.
      {with([](F& f) { f.diskseq = 32; }), device, 4096, false, "EF-HELPER-MISMATCH"},
      {with([](F& f) { f.diskseq.reset(); }), device, 4096, false, "EF-HELPER-MISMATCH"},
      {with([&](F& f) { f.diskseq = 32, f.mounts = {media}; }), device, 4096, false, "EF-HELPER-MISMATCH"},
  };
  // Rows carry no names, so a failure is reported by its index in the table.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto ok = tarnwick_helper::judge_disk(cases[i].facts, cases[i].device, confirmed_diskseq, cases[i].expect_bytes,
                                          cases[i].loops);
    EXPECT_EQ(ok ? "" : ok.error().code, cases[i].code) << "case " << i;
  }
  // A ticket from a system without sequence numbers is not held to one.
  EXPECT_TRUE(tarnwick_helper::judge_disk(with([](F& f) { f.diskseq = 32; }), device, std::nullopt, 4096, false));
}

// parse_mountinfo keeps id, major:minor, mount point and source. It decodes octal escapes such as
// \040 (space) and \134 (backslash), and drops lines that lack the "-" separator or fields, so 9
// of the 11 lines remain.
TEST(HelperDisk, TheCardsMountsAmongAllMounts) {
  const std::string mountinfo =
      "22 1 253:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "40 22 8:17 / /media/ana/MY\\040CARD rw,nosuid shared:40 master:2 - vfat /dev/sdb1 rw\n"
      "41 22 0:52 / /media/ana/data rw - btrfs /dev/sdb2 rw\n"
      "42 40 8:17 /DCIM /srv/photos\\134x rw - vfat /dev/sdb1 rw\n"
      "43 22 8:33 / /media/ana/other rw - vfat /dev/sdc1 rw\n"
      "44 22 0:60 / /media/ana/sdb10 rw - ext4 /dev/sdb10 rw\n"
      "46 22 0:61 / /run/decoy rw - tmpfs /dev/sdb1 rw\n"
      // Only blanks, tabs, line ends and backslashes are escaped: other control characters are
      // part of the field.
      "47 22 8:18 / /media/ana/a\fb\vc\rd rw - ext4 /dev/sdb2 rw\n"
      "48 22 8:18 / /media/ana/\f rw shared:9 - ext4 /dev/sdb2\v rw\n"
      "broken line\n"
      "45 22 8:16 / /mnt/no-separator rw\n";
  const auto all = tarnwick_helper::parse_mountinfo(mountinfo);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[1], (tarnwick_helper::Mount{40, "8:17", "/media/ana/MY CARD", "/dev/sdb1"}));
  EXPECT_EQ(all[3].point, "/srv/photos\\x");
  EXPECT_EQ(all[7], (tarnwick_helper::Mount{47, "8:18", "/media/ana/a\fb\vc\rd", "/dev/sdb2"}));
  EXPECT_EQ(all[8], (tarnwick_helper::Mount{48, "8:18", "/media/ana/\f", "/dev/sdb2\v"}));

  // numbers lists the whole disk and its partitions; mounts_of keeps only mounts whose major:minor
  // is one of them.
  tarnwick_helper::DiskFacts sdb;
  sdb.numbers = {"8:16", "8:17", "8:18"};
  std::vector<std::uint64_t> ids;
  for (const auto& m : tarnwick_helper::mounts_of(sdb, all)) ids.push_back(m.id);
  // By device number alone: a source that names the card (the tmpfs, the btrfs) proves nothing.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{40, 42, 47, 48}));
}

// segment_count rounds up: 8193 bytes in 4096-byte segments needs 3. The last case, the largest
// length in segments one byte shorter, must give 2 without the sum of length and segment length
// overflowing.
TEST(HelperReadBack, SegmentsCoverTheImageEvenForTheLargestSegmentLength) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(tarnwick_helper::segment_count(0, 4096), 0u);
  EXPECT_EQ(tarnwick_helper::segment_count(8192, 4096), 2u);
  EXPECT_EQ(tarnwick_helper::segment_count(8193, 4096), 3u);
  EXPECT_EQ(tarnwick_helper::segment_count(4096, most), 1u);
  EXPECT_EQ(tarnwick_helper::segment_count(most, most - 1), 2u);
}

// segment_answer_bytes predicts the encoded size of the SegmentHashes answer. check_segment_len
// refuses a length whose answer would exceed max_frame_len, and a zero segment length unless the
// length is zero too.
TEST(HelperReadBack, ASegmentLengthIsRefusedWhenItsAnswerWouldNotFitInOneFrame) {
  namespace protocol = tarnwick_core::protocol;
  // The size told is the size the answer is written in.
  for (std::uint64_t segments : {0, 1, 2, 5}) {
    const protocol::Control answer{
        protocol::Control::SegmentHashes{std::vector<std::string>(segments, std::string(64, 'e'))}};
    // segments*4096 bytes in 4096-byte segments yields exactly `segments` hashes, so the
    // prediction is compared with a real encoding of that many.
    EXPECT_EQ(tarnwick_helper::segment_answer_bytes(segments * 4096, 4096), protocol::encode_control(answer).size());
  }
  // The answer's size with no hashes; each further segment is taken to add 67 bytes.
  const std::uint64_t empty = tarnwick_helper::segment_answer_bytes(0, 1);
  // The largest segment count whose answer still fits in one frame.
  const std::uint64_t most = (protocol::max_frame_len - empty + 1) / 67;  // segments that still fit
  struct Case {
    std::uint64_t length;
    std::uint64_t segment_len;
    bool accepted;
  };
  // most*1000 fills exactly the largest count of 1000-byte segments, and one byte more needs one
  // segment too many. 64 GiB in 64 MiB segments is 1024 segments and fits.
  const Case cases[] = {
      {most * 1000, 1000, true},
      {most * 1000 + 1, 1000, false},
      {70'000'000, 1, false},
      {std::numeric_limits<std::uint64_t>::max(), 1, false},
      {std::uint64_t{64} << 30, 67'108'864, true},
      {4096, 0, false},
      {0, 0, true},
  };
  for (const Case& c : cases) {
    auto ok = tarnwick_helper::check_segment_len(c.length, c.segment_len);
    EXPECT_EQ(ok.has_value(), c.accepted) << c.length << " in " << c.segment_len;
    if (!ok) {
      EXPECT_EQ(ok.error().code, "EF-HELPER-PROTOCOL");
    }
  }
}

// A listening session socket in a fresh folder, with one connection of this process waiting on it.
class WaitingConnection {
 public:
  // Opens the fresh folder as a directory descriptor, has listen_in create "h.sock" in it for this
  // process's uid, then connects a PipeClient. That connection waits in the backlog until a test
  // accepts it.
  WaitingConnection() {
    tarnwick_helper::SocketPlace place{tarnwick_core::UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY)),
                                       "h.sock"};
    auto listener = tarnwick_helper::listen_in(place, ::getuid());
    EXPECT_TRUE(listener.has_value());
    if (listener) listener_ = std::move(*listener);
    auto client = tarnwick_core::helper_client::PipeClient::connect((dir_ / "h.sock").string());
    EXPECT_TRUE(client.has_value());
    if (client) client_.emplace(std::move(*client));
  }
  int listener() const { return listener_.get(); }

 private:
  tarnwick_test::TempDir dir_;
  tarnwick_core::UniqueFd listener_;
  // Kept for the object's lifetime so the pending connection stays open while accept_one runs.
  std::optional<tarnwick_core::helper_client::PipeClient> client_;
};

// accept_one calls the injected function in place of accept. Here it always fails with EMFILE, so
// accept_one must pause between tries and give up with "no connection in time" once 1.5 s have
// passed.
TEST(HelperListener, AnAcceptThatKeepsFailingIsRetriedAfterPauses) {
  const auto anyone = [](const tarnwick_helper::Peer&) { return true; };
  WaitingConnection waiting;
  int tries = 0;
  auto out_of_descriptors = [&](int) {
    ++tries;
    errno = EMFILE;
    return -1;
  };
  auto refused =
      tarnwick_helper::accept_one(waiting.listener(), std::chrono::milliseconds(1500), anyone, out_of_descriptors);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().params.at("detail"), "no connection in time");
  // Pauses of 10, 20, 40 ms and so on: a handful of tries, where a spin would make millions.
  EXPECT_GE(tries, 3);
  EXPECT_LE(tries, 20);

  // Once the fault passes, the waiting connection is taken.
  tries = 0;
  // Fails three times with ENFILE, then really accepts. tries ending at 4 shows ENFILE is also
  // retried and that accept_one stops at the first success.
  auto recovering = [&](int listener) {
    if (++tries <= 3) {
      errno = ENFILE;
      return -1;
    }
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  };
  auto taken = tarnwick_helper::accept_one(waiting.listener(), std::chrono::seconds(30), anyone, recovering);
  EXPECT_TRUE(taken.has_value());
  EXPECT_EQ(tries, 4);
}

// A disk image in memory: partition tables and boot sectors only.
class MemoryDisk {
 public:
  // 64 zeroed sectors of 512 bytes; anything not put stays zero.
  MemoryDisk() : bytes_(64 * 512) {}
  void put(std::size_t at, std::initializer_list<std::uint8_t> values) {
    std::copy(values.begin(), values.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Writes `width` bytes of value, least significant first.
  void put_le(std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      bytes_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void put_text(std::size_t at, std::string_view text) { std::memcpy(&bytes_[at], text.data(), text.size()); }
  void boot_signature(std::size_t sector) { put(sector * 512 + 510, {0x55, 0xAA}); }
  void fat_boot(std::size_t sector, std::size_t label_at) {
    boot_signature(sector);
    put_text(sector * 512 + label_at, "FAT32   ");
  }
  // Classic MBR table: four 16-byte entries from offset 446, with the type byte at +4 and the
  // 4-byte first sector at +8.
  void mbr_entry(int slot, std::uint8_t type, std::uint32_t first) {
    put(446 + static_cast<std::size_t>(slot) * 16 + 4, {type});
    put_le(446 + static_cast<std::size_t>(slot) * 16 + 8, first, 4);
  }
  // Captures this, so the MemoryDisk must outlive the returned reader. A read past the buffer
  // fails with EF-WRITE-IO.
  tarnwick_helper::ReadAt reader() const {
    return [this](std::uint64_t at, std::span<std::uint8_t> out) -> tarnwick_core::Result<void> {
      if (at + out.size() > bytes_.size()) return tarnwick_core::fail("EF-WRITE-IO", "past the end");
      std::memcpy(out.data(), &bytes_[at], out.size());
      return {};
    };
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// MBR: entry 0 has type 0x83; entries 1 and 2 have type 0x0c and boot sectors with the FAT32 text
// at different offsets (82 and 54). The expected byte offset 16*512 shows the first such entry in
// table order wins.
TEST(HelperCardFiles, FirstFatPartitionOfAnMbrOrGptDisk) {
  MemoryDisk mbr;
  mbr.boot_signature(0);
  mbr.mbr_entry(0, 0x83, 8);  // not FAT inside
  mbr.mbr_entry(1, 0x0c, 16);
  mbr.fat_boot(16, 82);
  mbr.mbr_entry(2, 0x0c, 24);
  mbr.fat_boot(24, 54);
  EXPECT_EQ(tarnwick_helper::first_fat_partition(mbr.reader()), 16u * 512);

  // GPT: a 0xEE protective entry, a header at sector 1 whose entry-array sector, entry count and
  // entry size sit at +72, +80 and +84. Entry 0 points at sector 20, which has no boot sector,
  // entry 1 is left all zero, and entry 2 points at a FAT boot sector at 40.
  MemoryDisk gpt;
  gpt.boot_signature(0);
  gpt.mbr_entry(0, 0xEE, 1);
  gpt.put_text(512, "EFI PART");
  gpt.put_le(512 + 72, 2, 8);       // entries from sector 2
  gpt.put_le(512 + 80, 4, 4);       // four entries
  gpt.put_le(512 + 84, 128, 4);     // of 128 bytes
  gpt.put(1024 + 0 * 128, {0x01});  // used, not FAT
  gpt.put_le(1024 + 0 * 128 + 32, 20, 8);
  gpt.put(1024 + 2 * 128, {0x02});  // the second entry is unused
  gpt.put_le(1024 + 2 * 128 + 32, 40, 8);
  gpt.fat_boot(40, 54);
  EXPECT_EQ(tarnwick_helper::first_fat_partition(gpt.reader()), 40u * 512);

  // A disk whose only partition has no FAT boot sector, and one with no boot signature at all,
  // both fail with EF-WRITE-IO.
  MemoryDisk no_fat;
  no_fat.boot_signature(0);
  no_fat.mbr_entry(0, 0x83, 8);
  MemoryDisk blank;
  for (const MemoryDisk* disk : {&no_fat, &blank}) {
    auto found = tarnwick_helper::first_fat_partition(disk->reader());
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().code, "EF-WRITE-IO");
  }
}

// Accepted names use letters, digits, dots, dashes and underscores. Empty names, a leading dot,
// path separators, colons, wildcards and blanks are refused, and a 65-character name is refused by
// length alone.
TEST(HelperCardFiles, OnlyPlainFileNamesArePlaced) {
  for (const char* name : {"identity.json", "api_base.txt", "claim-2_x.json"}) {
    EXPECT_TRUE(tarnwick_helper::card_file_name_ok(name)) << name;
  }
  for (const char* name : {"", ".hidden", "../boot.txt", "a/b", "::x", "a*b", "name with space"}) {
    EXPECT_FALSE(tarnwick_helper::card_file_name_ok(name)) << name;
  }
  EXPECT_FALSE(tarnwick_helper::card_file_name_ok(std::string(65, 'a')));
}

}  // namespace
