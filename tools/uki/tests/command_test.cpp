/*
 * Runs run_uki_command on real files in a fresh temporary directory and checks the exit status,
 * both output streams and the names left behind. SetUp writes the stubs and inputs; tests write
 * '@' for the directory, which run() expands before it captures the streams. Many tests call
 * entries() before and after a run, so a forgotten temporary file shows up as an extra name. Runs
 * that need resource limits or may end by a signal go through run_in_child, which confines both to
 * a forked process.
 */
#include "uki_command.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_bytes.h"
#include "mini_pe.h"
#include "stub_image.h"

namespace uki {
namespace {

using test::MiniPe;

// Each test gets its own fixture object and directory, so files written by one test are not seen
// by another.
class UkiCommand : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "uki-command-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and
        // pattern holds the real path only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        write("stub.efi", MiniPe{}.build());
        MiniPe tight;
        // Header area and raw data both move to leave 48 bytes after the two section headers,
        // which is room for one more.
        tight.size_of_headers = 0x200;
        tight.sections[0].raw_offset = 0x200;
        tight.sections[1].raw_offset = 0x400;
        write("tight.efi", tight.build());
        MiniPe signed_stub;
        // This only fills in the certificate table entry of the headers; no certificate bytes
        // follow in the file.
        signed_stub.certificate_size = 0x100;
        write("signed.efi", signed_stub.build());
        write("text.txt", {'h', 'e', 'l', 'l', 'o'});
        write("a.img", {1, 2, 3});
        write("b.img", {4, 5});
        write("empty", {});
        mkdir((dir_ + "/sub").c_str(), 0755);
        mkdir((dir_ + "/outdir").c_str(), 0755);
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream is a temporary, so the file is flushed and closed when the statement ends and a
    // following run sees it whole.
    void write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(dir_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Names directly inside the directory, without those in sub or outdir. File contents are not
    // compared, so tests that care about them read the file as well.
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
        return names;
    }

    // '@' in an argument or message stands for the test directory.
    std::string at(std::string s) const
    {
        // The search starts over at the front after each replacement, so dir_ must not contain an
        // '@' itself.
        for (size_t p; (p = s.find('@')) != std::string::npos;)
            s.replace(p, 1, dir_);
        return s;
    }

    // Runs in the test's own process, with string streams in place of standard output and standard
    // error. out and err are overwritten, so the same strings can serve several runs.
    int run(const std::vector<std::string>& args, std::string* out, std::string* err)
    {
        std::vector<std::string> expanded;
        for (const std::string& a : args)
            expanded.push_back(at(a));
        std::ostringstream o, e;
        int status = run_uki_command(expanded, o, e);
        *out = o.str();
        *err = e.str();
        return status;
    }

    // Runs the command in a child process whose limits and signal dispositions
    // `prepare` changes; the wait status and what it wrote to standard error.
    int run_in_child(const std::function<void()>& prepare, const std::vector<std::string>& args, std::string* err)
    {
        // The pipe carries the message text back, since the child's strings are lost with its
        // memory. A result of -1 means that no child was started.
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return -1;
        pid_t child = fork();
        if (child == 0) {
            close(pipe_fds[0]);
            // Called after the fork, so the limits and signal dispositions stay out of the test
            // process, and before the run they are meant for.
            prepare();
            std::string out, text;
            int status = run(args, &out, &text);
            // The global write has to be named, as the fixture's write() hides it. If a signal
            // ends the run, this line is not reached and the parent reads an empty text.
            if (::write(pipe_fds[1], text.data(), text.size()) < 0)
                status = 99;
            // _exit skips the exit handlers and stdio buffers copied from the test process, which
            // would otherwise run and be flushed a second time.
            _exit(status);
        }
        // While the parent holds a write end, read() never reports end of file and the loop below
        // would hang.
        close(pipe_fds[1]);
        err->clear();
        char buf[512];
        // The pipe is drained before the wait; the other way round, a child blocked on a full pipe
        // and a waiting parent would hold each other up.
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
            err->append(buf, static_cast<size_t>(n));
        close(pipe_fds[0]);
        int status = -1;
        waitpid(child, &status, 0);
        return status;
    }

    std::string dir_;
};

// Lowers only the soft limit. The hard limit is read first and written back unchanged, because
// setrlimit sets both.
void limit(int resource, rlim_t value)
{
    struct rlimit r;
    getrlimit(resource, &r);
    r.rlim_cur = value;
    setrlimit(resource, &r);
}

TEST_F(UkiCommand, WritesTheImageAndNothingElse)
{
    std::set<std::string> before = entries();
    std::string out, err;
    ASSERT_EQ(run({"--stub", "@/stub.efi", "--initrd", "@/a.img", "--cmdline", "quiet", "-o", "@/uki.efi"}, &out,
                  &err),
              0)
        << err;
    EXPECT_EQ(err, "");
    before.insert("uki.efi");
    EXPECT_EQ(entries(), before);
    struct stat st;
    ASSERT_EQ(stat(at("@/uki.efi").c_str(), &st), 0);
    // The stub's 0x800 bytes, then one 0x200 block each for the 5 bytes of text and the 3 bytes of
    // a.img.
    EXPECT_EQ(st.st_size, 0x800 + 0x400);
}

// An addon: no stub, a header area of its own, the payload sections only; the result
// reads back as an unsigned PE32+ EFI application for x86-64.
TEST_F(UkiCommand, BuildsAnAddonOfPayloadSectionsOnly)
{
    std::string out, err;
    ASSERT_EQ(run({"--addon", "--initrd", "@/a.img", "--cmdline", "quiet", "--dtbauto", "@/b.img", "--dtbauto",
                   "@/a.img", "-o", "@/x.addon.efi"},
                  &out, &err),
              0)
        << err;
    std::ifstream f(at("@/x.addon.efi"), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    StubImage image;
    std::string error;
    ASSERT_TRUE(read_stub_image(view_of(bytes), "x.addon.efi", &image, &error)) << error;
    std::vector<std::string> names;
    for (const StubSection& s : image.sections)
        names.push_back(s.name + "@" + std::to_string(s.virtual_address) + ":" + std::to_string(s.virtual_size));
    // Addresses and sizes are decimal: 4096 is 0x1000, and each section starts a page after the
    // last. .cmdline comes first although it was given after --initrd, while the two .dtbauto keep
    // the order of the command line, 2 bytes before 3.
    EXPECT_EQ(names, (std::vector<std::string>{".cmdline@4096:5", ".initrd@8192:3", ".dtbauto@12288:2",
                                               ".dtbauto@16384:3"}));
    EXPECT_EQ(image.size_of_image, 0x5000u);
    // The headers take up 0x1000 bytes of the file, so .cmdline has the same offset in the file as
    // in memory; four padded blocks follow.
    EXPECT_EQ(bytes.size(), 0x1000u + 4 * 0x200);
    EXPECT_EQ(std::string(bytes.begin() + 0x1000, bytes.begin() + 0x1005), "quiet");
}

TEST_F(UkiCommand, HelpGoesToStandardOutput)
{
    // Status 0 with neither --stub nor -o given: the request for help comes before the checks for
    // required options.
    std::string out, err;
    EXPECT_EQ(run({"--help"}, &out, &err), 0);
    EXPECT_NE(out.find("Usage: korvane-uki --stub STUB.efi -o OUT.efi"), std::string::npos);
    EXPECT_EQ(err, "");
}

TEST_F(UkiCommand, EachErrorGivesOneMessageAndNoOutput)
{
    // Status 1 is for inputs and outputs that fail, 2 for a wrong command line, whose message has
    // a second line pointing to --help. The message is given without the program name and final
    // newline, which the check adds.
    struct Case {
        std::vector<std::string> args;  // -o @/uki.efi is added unless an -o is given
        int status;
        std::string message;
    } cases[] = {
        {{"--stub", "@/missing.efi"}, 1, "cannot read '@/missing.efi': No such file or directory (the stub)"},
        {{"--stub", "@/sub"}, 1, "cannot read '@/sub': not a regular file (the stub)"},
        {{"--stub", "@/stub.efi", "--initrd", "@/nope.img"}, 1,
         "cannot read '@/nope.img': No such file or directory (for .initrd)"},
        {{"--stub", "@/stub.efi", "--profile", "@/sub"}, 1, "cannot read '@/sub': not a regular file (for .profile)"},
        {{"--stub", "@/text.txt", "--initrd", "@/a.img"}, 1,
         "stub '@/text.txt' is not a PE32+ EFI application: no MZ signature"},
        {{"--stub", "@/signed.efi", "--initrd", "@/a.img"}, 1,
         "stub '@/signed.efi' is signed (it carries a certificate table): assemble from the unsigned stub and sign "
         "the result"},
        {{"--stub", "@/tight.efi", "--initrd", "@/a.img", "--ovlan", "@/b.img"}, 1,
         "no room for the section headers: stub '@/tight.efi' has room for 1 more, 2 needed"},
        {{"--stub", "@/stub.efi", "--initrd", "@/a.img", "--section", ".initrd=@/b.img"}, 1,
         "duplicate section .initrd in the base part: '@/b.img' after '@/a.img' (only one is allowed)"},
        {{"--stub", "@/stub.efi", "--initrd", "@/empty"}, 1,
         "'@/empty' is empty: an empty .initrd section would count as absent"},
        {{"--stub", "@/stub.efi", "--initrd", "@/a.img", "-o", "@/none/uki.efi"}, 1,
         "cannot create a temporary file for '@/none/uki.efi': No such file or directory"},
        {{"--stub", "@/stub.efi", "--initrd", "@/a.img", "-o", "@/outdir"}, 1, "cannot write '@/outdir': Is a directory"},
        {{"--stub", "@/stub.efi", "--initrd", "@/a.img", "-o", "@/."}, 1, "cannot write '@/.': Is a directory"},
        {{"--stub", "@/stub.efi", "-o", "@/uki.efi", "--initrd"}, 2, "option '--initrd' needs a value\nTry 'korvane-uki --help'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        // The last case brings its own -o ahead of --initrd. Appended here, "-o" would be taken as
        // the value of --initrd and the missing value would go unnoticed.
        if (std::find(args.begin(), args.end(), "-o") == args.end())
            args.insert(args.end(), {"-o", "@/uki.efi"});
        std::set<std::string> before = entries();
        std::string out, err;
        EXPECT_EQ(run(args, &out, &err), c.status);
        EXPECT_EQ(err, at("korvane-uki: " + c.message + "\n"));
        EXPECT_EQ(out, "");
        EXPECT_EQ(entries(), before) << "no output, no temporary file";
    }
}

// The empty initrd is refused, and the old file must keep its contents as well as its name.
TEST_F(UkiCommand, AFailedRunLeavesAnEarlierOutputAlone)
{
    write("uki.efi", {'o', 'l', 'd'});
    std::string out, err;
    EXPECT_EQ(run({"--stub", "@/stub.efi", "--initrd", "@/empty", "-o", "@/uki.efi"}, &out, &err), 1);
    std::ifstream f(at("@/uki.efi"), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "old");
}

// Output larger than the file-size limit: the write fails, or its signal ends the
// command; either way no temporary file is left.
TEST_F(UkiCommand, AWriteCutShortLeavesNothingBehind)
{
    // With the stub's 0x800 bytes the image comes to 0x4800, well over the limit of 0x1000 set
    // below. The input is written here, in the unlimited parent.
    write("big.img", std::vector<uint8_t>(0x4000, 0x5A));
    const std::vector<std::string> args = {"--stub", "@/stub.efi", "--initrd", "@/big.img", "-o", "@/uki.efi"};
    std::set<std::string> before = entries();
    std::string err;

    int status = run_in_child(
        [] {
            limit(RLIMIT_FSIZE, 0x1000);
            // With the signal ignored, the write past the limit fails with EFBIG, which the
            // command can report as "File too large".
            signal(SIGXFSZ, SIG_IGN);
        },
        args, &err);
    // WEXITSTATUS means something only for a child that exited, so the kind of ending is asserted
    // first.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, at("korvane-uki: cannot write '@/uki.efi': File too large\n"));
    EXPECT_EQ(entries(), before);

    status = run_in_child(
        [] {
            // The default action of SIGXFSZ dumps core; a limit of 0 keeps the child from leaving
            // a core file.
            limit(RLIMIT_CORE, 0);
            limit(RLIMIT_FSIZE, 0x1000);
            // A child inherits ignored signals, so the default is set explicitly and the result
            // does not depend on how the tests were started.
            signal(SIGXFSZ, SIG_DFL);
        },
        args, &err);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The command still ends by the signal itself, not by an ordinary exit status, so its caller
    // can tell what happened.
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(err, "");
    EXPECT_EQ(entries(), before) << "the signal handler removed the temporary file";
}

TEST_F(UkiCommand, AnInputTooLargeForMemoryIsAnErrorNotACrash)
{
    write("huge.img", {});
    ASSERT_EQ(truncate(at("@/huge.img").c_str(), off_t{1} << 30), 0);  // 1 GiB, sparse
    std::set<std::string> before = entries();
    std::string err;
    // A single block for the 1 GiB file exceeds 512 MiB of address space by itself, so the
    // allocation fails however little the process already uses.
    int status = run_in_child([] { limit(RLIMIT_AS, rlim_t{512} << 20); },
                              {"--stub", "@/stub.efi", "--initrd", "@/huge.img", "-o", "@/uki.efi"}, &err);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "korvane-uki: out of memory: the inputs and the image are held in memory whole\n");
    EXPECT_EQ(entries(), before);
}

TEST_F(UkiCommand, AnUnwritableDirectoryIsNamed)
{
    // Root writes into any directory whatever its mode (and CI runs as root), so the
    // output's directory is one that no one can write into: a regular file.
    std::set<std::string> before = entries();
    std::string out, err;
    EXPECT_EQ(run({"--stub", "@/stub.efi", "--initrd", "@/a.img", "-o", "@/text.txt/uki.efi"}, &out, &err), 1);
    EXPECT_EQ(err, at("korvane-uki: cannot create a temporary file for '@/text.txt/uki.efi': Not a directory\n"));
    EXPECT_EQ(out, "");
    EXPECT_EQ(entries(), before);
    // entries() compares names only, so the contents are read to show that the file used as a
    // directory was not touched.
    std::ifstream f(at("@/text.txt"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()), "hello");
}

} // namespace
} // namespace uki
