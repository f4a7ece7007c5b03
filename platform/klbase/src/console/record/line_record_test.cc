#include "console/record/line_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "klbase/log.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_folder.h"

namespace cli::internal {
namespace {

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;
using testing::StartsWith;
using vextest::LogCapture;
using vextest::ScratchFolder;
using Texts = std::vector<std::string>;

// The journal's end of its socket.
class JournalSocket {
 public:
  explicit JournalSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  }
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;
  ~JournalSocket() { ::close(fd_); }

  // The next record; "" when none waits.
  std::string Take() const {
    char record[1 << 16];
    const ssize_t size = ::recv(fd_, record, sizeof record, MSG_DONTWAIT);
    return {record, size < 0 ? 0 : static_cast<std::size_t>(size)};
  }

 private:
  const int fd_;
};

class LineRecordTest : public testing::Test {
 protected:
  static LineRecord Of(const std::string& line) {
    return {7, SessionKind::kControl, "ada", line, Status::kRefused, 6, 312us};
  }
  // What the log has of it.
  static std::string Logged(const LineRecord& record) {
    const LogCapture log(30);
    Journal none("");
    RecordLine(record, none);
    const Texts texts = log.Texts();
    EXPECT_THAT(texts, SizeIs(1));
    return texts.empty() ? "" : texts.front();
  }

  const ScratchFolder folder_;
  const std::string socket_ = folder_ / "journal";
};

TEST_F(LineRecordTest, PasswordsInUrlsAreLeftOut) {
  const auto line = [](const std::string& typed) {
    const std::string record = Logged(Of(typed));
    return record.substr(record.find(" line=") + 6);
  };
  EXPECT_EQ(line("playd OpenMediaOfUplayer 0 1 1 1 0 0 0 rtsp://ada:s3:c@ret@10.0.0.7:554/a@b 0 0 640 360 0"),
            "playd OpenMediaOfUplayer 0 1 1 1 0 0 0 rtsp://ada:***@10.0.0.7:554/a@b 0 0 640 360 0\n");
  EXPECT_EQ(line("a \"http://u:p@h\" b=srt://:key@h?x=y@z end"), "a \"http://u:***@h\" b=srt://:***@h?x=y@z end\n");
  for (const char* plain : {"rtmp://host:1935/live", "http://user@host/", "see :// and @", "://", "http://a:b"}) {
    EXPECT_EQ(line(plain), std::string(plain) + "\n");
  }
  // The cut doesn't take the end of the password's place away.
  EXPECT_THAT(line("x http://u:" + std::string(2000, 's') + "@host/" + std::string(2000, 'p')),
              StartsWith("x http://u:***@host/ppp"));
}

TEST_F(LineRecordTest, ARecordSaysWhoRanWhatAndHowItEnded) {
  EXPECT_EQ(Logged(Of("playd DeleteUplayer 0")),
            "30 session=7 kind=control user=ada status=refused code=6 us=312 line=playd DeleteUplayer 0\n");
}

TEST_F(LineRecordTest, NothingInALineEndsItsRecordOrBeginsAnother) {
  const std::string forged = "who\n2026-03-01 14:05:09.250 30 1 x:1 f: session=1\r\t\x1b[2K\xc2\x9b\xff";
  EXPECT_THAT(Logged(Of(forged)), EndsWith("line=who\\x0a2026-03-01 14:05:09.250 30 1 x:1 f: session=1\\x0d\\x09"
                                           "\\x1b[2K\\xc2\\x9b\\xff\n"));
  EXPECT_THAT(Logged(Of(std::string("a\0b", 3))), EndsWith("line=a\\x00b\n"));
}

TEST_F(LineRecordTest, NothingInAUsersNameDoesEither) {
  LineRecord record = Of("who");
  record.user = "a\nb";
  EXPECT_THAT(Logged(record), HasSubstr(" user=a\\x0ab status="));
}

TEST_F(LineRecordTest, ALongLineIsCutBetweenCharacters) {
  const std::string line = std::string(kMaxRecordedBytes - 1, 'x') + "ä" + std::string(2000, 'y');
  EXPECT_THAT(Logged(Of(line)), EndsWith("xx... (" + std::to_string(line.size()) + " bytes)\n"));
  EXPECT_THAT(Logged(Of(std::string(kMaxRecordedBytes, 'x'))),
              EndsWith("line=" + std::string(kMaxRecordedBytes, 'x') + "\n"));
  EXPECT_THAT(Logged(Of(std::string(4096, '\x80'))), EndsWith("line=... (4096 bytes)\n"));
}

TEST_F(LineRecordTest, AHigherLogLevelWantsNoRecords) {
  const JournalSocket reader(socket_);
  Journal journal(socket_);
  const LogCapture log(31);
  RecordLine(Of("who"), journal);
  EXPECT_THAT(log.Texts(), IsEmpty());
  EXPECT_EQ(reader.Take(), "");
}

TEST_F(LineRecordTest, TheJournalGetsItWithFields) {
  const JournalSocket reader(socket_);
  Journal journal(socket_);
  const LogCapture log(30);
  RecordLine(Of("playd\nDeleteUplayer"), journal);
  EXPECT_EQ(reader.Take(),
            std::string("MESSAGE=ada: playd\\x0aDeleteUplayer: refused\nPRIORITY=6\nSYSLOG_IDENTIFIER=") +
                program_invocation_short_name +
                "\nVEXTOOL_SESSION=7\nVEXTOOL_KIND=control\nVEXTOOL_USER=ada\n"
                "VEXTOOL_LINE=playd\\x0aDeleteUplayer\nVEXTOOL_STATUS=refused\nVEXTOOL_CODE=6\n"
                "VEXTOOL_US=312\n");
  EXPECT_EQ(reader.Take(), "");
  EXPECT_THAT(log.Texts(), SizeIs(1));
}

TEST_F(LineRecordTest, AJournalThatDoesNotReadLosesRecordsAndHoldsNobodyUp) {
  const JournalSocket reader(socket_);
  Journal journal(socket_);
  const LogCapture log(30);
  const std::string line(kMaxRecordedBytes, 'x');
  constexpr int kRecords = 5000;  // more than a socket's queue holds
  for (int i = 0; i < kRecords; ++i) RecordLine(Of(line), journal);
  int taken = 0;
  while (!reader.Take().empty()) ++taken;
  EXPECT_GT(taken, 0);
  EXPECT_GT(journal.Lost(), 0U);
  EXPECT_EQ(static_cast<std::uint64_t>(taken) + journal.Lost(), std::uint64_t{kRecords});
  EXPECT_EQ(log.Count("30 session=7 "), std::size_t{kRecords});
  EXPECT_EQ(log.Count("40 the journal did not take the record of a line: Resource temporarily unavailable\n"), 1U);
}

TEST_F(LineRecordTest, AJournalThatComesBackGetsRecordsAgain) {
  Journal journal(socket_);
  RecordLine(Of("while it is away"), journal);
  EXPECT_EQ(journal.Lost(), 1U);
  const JournalSocket reader(socket_);
  RecordLine(Of("who"), journal);
  EXPECT_THAT(reader.Take(), StartsWith("MESSAGE=ada: who: refused\n"));
  EXPECT_EQ(journal.Lost(), 1U);
}

TEST_F(LineRecordTest, AFloodOfLinesTakesNoMoreThanTheLogMay) {
  constexpr int kFiles = 3;
  constexpr int kFileKb = 64;
  ASSERT_TRUE(KlLogDefaultInit(30, folder_ / "log", kFiles, kFileKb));
  Journal none("");
  for (int i = 0; i < 20'000; ++i) RecordLine(Of("line " + std::to_string(i)), none);
  KlLogDestory();
  std::uintmax_t bytes = 0;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
    bytes += entry.file_size();
    ++files;
  }
  EXPECT_EQ(files, kFiles);
  EXPECT_LE(bytes, std::uintmax_t{kFiles} * kFileKb * 1024);
  EXPECT_THAT(vextest::ReadFile(folder_ / "log"), EndsWith("line=line 19999\n"));
}

TEST(JournalTest, ADescriptorIsTheJournalOnlyWhenItIsTheNamedFile) {
  struct stat info {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &info), 0);
  const std::string own = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  EXPECT_TRUE(IsJournal(STDERR_FILENO, own.c_str()));
  EXPECT_FALSE(IsJournal(STDERR_FILENO, (own + "1").c_str()));
  EXPECT_FALSE(IsJournal(STDERR_FILENO, ""));
  EXPECT_FALSE(IsJournal(STDERR_FILENO, nullptr));
  EXPECT_FALSE(IsJournal(-1, own.c_str()));
}

}  // namespace
}  // namespace cli::internal
