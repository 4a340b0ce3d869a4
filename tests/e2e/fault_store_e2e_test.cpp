// fault_store_e2e_test.cpp - the board's file systems fail under the device:
// the configuration directory or the image store is full (ENOSPC) or
// read-only. A store is reported as not written and the old record stays
// whole; a capture that cannot write its frame is reported as failed and no
// older frame is processed in its place; the device keeps answering.
//
// The faults are real file systems: this test process moves into a mount
// namespace of its own (so nothing it mounts is seen outside it, and it all
// goes when the process ends) and mounts a small full tmpfs, or a read-only
// bind mount, over a directory of the board; the simulator and the device it
// starts inherit the namespace. That works for the ARM program under
// qemu-arm as well. Without the right to do it (CAP_SYS_ADMIN) the test is
// skipped.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "auxwire.h"
#include "board/soak.h"
#include "e2e_common.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using vlink::EncodePacket;
using vlink::Hex;
using vlink::Packet;

// Our own mount namespace, entered once per process; "" or why not.
std::string PrivateMounts() {
  static const std::string why = [] {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    // Nothing mounted from here on propagates back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + strerror(errno);
    return std::string();
  }();
  return why;
}

enum class Kind { kFull, kReadOnly };

// One mount over a board directory, undone by Undo() or the destructor.
class DirFault {
 public:
  ~DirFault() { Undo(); }
  // Mounts the fault over `dir`; its files stay visible (copied into a full
  // tmpfs, or the directory itself bound read-only). "" or why it failed.
  std::string Apply(const std::string &dir, Kind kind, bool keepFiles) {
    dir_ = dir;
    if (kind == Kind::kReadOnly) {
      if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return Why("bind");
      mounted_ = true;
      if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return Why("remount read-only");
      return "";
    }
    const std::string saved = dir + ".saved";
    std::error_code ec;
    if (keepFiles) fs::copy(dir, saved, fs::copy_options::recursive, ec);
    if (ec) return "copy: " + ec.message();
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) return Why("tmpfs");
    mounted_ = true;
    if (keepFiles) {
      fs::copy(saved, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      fs::remove_all(saved);
      if (ec) return "copy back: " + ec.message();
    }
    // Fill it to the last byte.
    FILE *f = fopen((dir + "/.filler").c_str(), "wb");
    if (f == nullptr) return Why("filler");
    setvbuf(f, nullptr, _IONBF, 0);
    static const char block[4096] = {0};
    while (fwrite(block, 1, sizeof block, f) == sizeof block) {}
    while (fwrite(block, 1, 1, f) == 1) {}
    fclose(f);
    FILE *probe = fopen((dir + "/.probe").c_str(), "wb");
    if (probe != nullptr) {
      setvbuf(probe, nullptr, _IONBF, 0);
      const bool wrote = fwrite("x", 1, 1, probe) == 1;
      fclose(probe);
      unlink((dir + "/.probe").c_str());
      if (wrote) return "the tmpfs is not full";
    }
    return "";
  }
  void Undo() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::string Why(const char *what) { return std::string(what) + " on " + dir_ + ": " + strerror(errno); }
  std::string dir_;
  bool mounted_ = false;
};

class StoreFault : public BoardCase {
 protected:
  void SetUp() override {
    const std::string why = PrivateMounts();
    if (!why.empty()) GTEST_SKIP() << "no mount namespace of our own: " << why;
    BoardCase::SetUp();
  }
  void TearDown() override {
    fault_.Undo();  // before the board's directory is removed
    BoardCase::TearDown();
  }

  void SetRef(uint8_t index, int32_t x, int32_t y) {
    Bytes d(9);
    AuxPutLE32s(d.data(), x);
    AuxPutLE32s(d.data() + 4, y);
    d[8] = index;
    Ask(AIS_SETCENTERREF, d);
  }
  // The record the file holds (it must pass its checksum).
  std::pair<int32_t, int32_t> StoredRef(unsigned index) {
    board::ConfigFile f = board::ReadConfigFile(board_.root());
    EXPECT_TRUE(f.ok) << f.why;
    return {f.xcen[index], f.ycen[index]};
  }
  std::pair<int32_t, int32_t> BusRef(uint8_t index) {
    Packet p = Ask(AIS_GETCENTERREF, {index});
    if (p.data.size() != 8) return {0, 0};
    return {AuxGetLE32s(p.data.data()), AuxGetLE32s(p.data.data() + 4)};
  }
  void Shoot(unsigned index) {
    Packet p = Ask(AIS_STARTCAPTURE, {0x01, 0xF4, uint8_t(index)}, kRunMs);
    EXPECT_EQ(Hex(p.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_STARTCAPTURE)));
  }

  DirFault fault_;
};

const struct {
  const char *what;
  Kind kind;
} kKinds[] = {{"full", Kind::kFull}, {"read-only", Kind::kReadOnly}};

TEST_F(StoreFault, ConfigurationDirectoryFullOrReadOnlyKeepsTheOldRecord) {
  const std::string dir = board_.root() + "/home/root";
  int32_t x = 100, y = 200;
  for (const auto &k : kKinds) {
    SCOPED_TRACE(k.what);
    SetRef(1, x, y);
    ASSERT_EQ(StoredRef(1), std::make_pair(x, y));
    const Bytes before = [&] {
      std::string s = board_.ReadFile("home/root/vantrel.eep");
      return Bytes(s.begin(), s.end());
    }();
    ASSERT_EQ(fault_.Apply(dir, k.kind, true), "");

    const size_t from = board_.Console().size();
    SetRef(1, x + 1, y + 1);
    const std::string console = board_.Console().substr(from);
    EXPECT_NE(console.find("Config file was NOT written...\n"), std::string::npos) << console;
    EXPECT_NE(console.find("FAILED AGAIN! SHEESH!\n"), std::string::npos) << console;
    // Reported on the bus, the file untouched, no temporary file left.
    EXPECT_EQ(Status() & AIS_STATUS_CFGNOTWRITTEN, AIS_STATUS_CFGNOTWRITTEN);
    const std::string after = board_.ReadFile("home/root/vantrel.eep");
    EXPECT_EQ(Hex(Bytes(after.begin(), after.end())), Hex(before));
    EXPECT_EQ(StoredRef(1), std::make_pair(x, y));
    EXPECT_FALSE(board_.Exists("home/root/vantrel.eep.tmp"));
    // The device goes on answering; memory holds what was set.
    ExpectExactly(kVersionRequest, kVersionReply);
    EXPECT_EQ(BusRef(1), std::make_pair(x + 1, y + 1));

    // Room again: the same value is stored now (the failed store left the
    // file's contents unknown, so it is not judged unchanged).
    fault_.Undo();
    SetRef(1, x + 1, y + 1);
    EXPECT_EQ(StoredRef(1), std::make_pair(x + 1, y + 1));
    x += 10;
    y += 10;
  }
  // After a power cycle the device loads the last record written.
  ASSERT_TRUE(board_.Restart(BuildBoard()));
  EXPECT_EQ(BusRef(1), std::make_pair(x - 10 + 1, y - 10 + 1));
}

TEST_F(StoreFault, ImageStoreFullOrReadOnlyFailsTheCaptureAndProcessesNothingOld) {
  const std::string dir = board_.root() + "/mnt/loop";
  for (const auto &k : kKinds) {
    SCOPED_TRACE(k.what);
    Shoot(0);
    Packet good = Ask(AIS_PROCESSIMAGE, {0x00}, kRunMs);
    ASSERT_EQ(good.data.size(), 2u);
    ASSERT_EQ(good.data[0], AIS_STATUS_READY | AIS_STATUS_PLATEVALID);
    const uint8_t count = good.data[1];
    // A full store holds no frame; a read-only one keeps the one just taken.
    ASSERT_EQ(fault_.Apply(dir, k.kind, false), "");
    ASSERT_EQ(board_.Exists("mnt/loop/image_0000.bin"), k.kind == Kind::kReadOnly);

    size_t from = board_.Console().size();
    Shoot(0);
    std::string console = board_.Console().substr(from);
    EXPECT_NE(console.find("ERR: capture failed: no new frame in "), std::string::npos) << console;
    EXPECT_EQ(Status(), AIS_STATUS_READY);
    from = board_.Console().size();
    ExpectExactly(EncodePacket(kAskSrc, AUX_ADDR_VANTREL, AIS_PROCESSIMAGE, {0x00}),
                  EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_PROCESSIMAGE, {AIS_STATUS_READY, count}), kRunMs);
    console = board_.Console().substr(from);
    EXPECT_EQ(console.find("Processing image"), std::string::npos) << console;
    ExpectExactly(kVersionRequest, kVersionReply);

    fault_.Undo();
    Shoot(0);
    EXPECT_EQ(Status(), AIS_STATUS_READY | AIS_STATUS_CAPTURED);
  }
}

}  // namespace
}  // namespace e2e
