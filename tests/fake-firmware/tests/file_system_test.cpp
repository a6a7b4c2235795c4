// The in-memory file system behind EFI_FILE_PROTOCOL.

#include <gtest/gtest.h>

#include <string.h>

#include "efi/guids.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/fixture.h"
#include "fake_firmware/text.h"

namespace fake_firmware {
namespace {

// Runs file operations against an in-memory volume, reached the way firmware clients reach it:
// handle, file system protocol, OpenVolume, root directory. Tests prepare content through fs_ and
// act through root_, then look at results from either side. The root handle is open for the whole
// of each test, so it shows up in findings taken during the test and has to be closed before the
// base class tears down.
class FileSystem : public FakeFirmwareTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, since fw() and boot_services() are used right after
        // it.
        FakeFirmwareTest::SetUp();
        fs_ = &fw().module<FileSystems>().create(DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, EFI_GUID{7}));
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* sfs = nullptr;
        ASSERT_EQ(boot_services()->HandleProtocol(fs_->handle(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                  reinterpret_cast<void**>(&sfs)),
                  EFI_SUCCESS);
        ASSERT_EQ(sfs->OpenVolume(sfs, &root_), EFI_SUCCESS);
    }
    void TearDown() override {
        // Closed before the base TearDown, because an open handle counts as a finding.
        root_->Close(root_);
        FakeFirmwareTest::TearDown();
    }
    // Names the directory lists, one Read per entry, growing the buffer as asked.
    std::vector<std::string> list(EFI_FILE_PROTOCOL* dir) {
        std::vector<std::string> names;
        // Too small on purpose: EFI_FILE_INFO needs 80 bytes before its name, so the first Read
        // takes the too-small path.
        std::vector<uint8_t> buf(16);
        while (true) {
            UINTN size = buf.size();
            EFI_STATUS err = dir->Read(dir, &size, buf.data());
            if (err == EFI_BUFFER_TOO_SMALL) {
                EXPECT_GT(size, buf.size());
                // A refused Read leaves the directory position alone, so the retry gets the same
                // entry, now with the room it asked for.
                buf.resize(size);
                continue;
            }
            EXPECT_EQ(err, EFI_SUCCESS);
            // Success with size 0 marks the end of the directory.
            if (err != EFI_SUCCESS || size == 0)
                break;
            auto* info = reinterpret_cast<EFI_FILE_INFO*>(buf.data());
            // Size covers the fixed part and the name with its terminator, so it has to equal the
            // number of bytes returned.
            EXPECT_EQ(info->Size, size);
            std::string name = to_utf8(std::u16string(info->FileName));
            if (info->Attribute & EFI_FILE_DIRECTORY)
                name += "/";
            names.push_back(name);
        }
        return names;
    }
    InMemoryFileSystem* fs_ = nullptr;
    EFI_FILE_PROTOCOL* root_ = nullptr;
};

TEST_F(FileSystem, DirectoriesListInTheChosenOrder) {
    fs_->add_file(u"\\EFI\\images\\b.cred", "b");
    fs_->add_file(u"\\EFI\\images\\A.CRED", "a");
    fs_->add_directory(u"\\EFI\\images\\d.cred");
    EFI_FILE_PROTOCOL* dir = nullptr;
    ASSERT_EQ(root_->Open(root_, &dir, u"\\EFI\\images", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    // Without a chosen order, entries come in the order they were added; sorting by name would put
    // A.CRED first.
    EXPECT_EQ(list(dir), (std::vector<std::string>{"./", "../", "b.cred", "A.CRED", "d.cred/"}));
    // Named entries come first, in this order. b.cred is not named and follows after them.
    fs_->set_listing_order(u"\\EFI\\images", {u"d.cred", u"A.CRED"});
    fs_->set_dot_entries(false);
    // The first listing ran to the end, so the handle has to be rewound. Zero is the one position
    // tried here that a directory accepts.
    ASSERT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
    EXPECT_EQ(list(dir), (std::vector<std::string>{"d.cred/", "A.CRED", "b.cred"}));
    EXPECT_EQ(dir->SetPosition(dir, 1), EFI_UNSUPPORTED);
    dir->Close(dir);
    // add_file created the missing parent directories on the way, which is why EFI exists although
    // no call added it by itself.
    EXPECT_EQ(list(root_), (std::vector<std::string>{"EFI/"}));  // no dot entries at the root
}

TEST_F(FileSystem, PathsResolveLikeFat) {
    fs_->add_file(u"\\loader\\random-seed", std::vector<uint8_t>(32, 1));
    fs_->add_file(u"\\EFI\\a.efi", "MZ");
    EFI_FILE_PROTOCOL* loader = nullptr;
    ASSERT_EQ(root_->Open(root_, &loader, u"loader", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    // Names match regardless of case, a leading backslash starts at the root whatever the handle,
    // and doubled separators count as one. Going above the root or through a file as if it were a
    // directory finds nothing.
    struct Case { EFI_FILE_PROTOCOL* from; const char16_t* path; EFI_STATUS want; } cases[] = {
        {root_, u"\\LOADER\\Random-Seed", EFI_SUCCESS},
        {loader, u"random-seed", EFI_SUCCESS},
        {loader, u"..\\EFI\\.\\a.efi", EFI_SUCCESS},
        {loader, u"\\EFI\\a.efi", EFI_SUCCESS},
        {root_, u"\\\\EFI\\\\a.efi", EFI_SUCCESS},
        {root_, u"..", EFI_NOT_FOUND},
        {root_, u"/EFI/a.efi", EFI_NOT_FOUND},  // "/" is no separator for EFI_FILE_PROTOCOL
        {root_, u"\\EFI\\a.efi\\x", EFI_NOT_FOUND},
        {root_, u"\\missing", EFI_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.path));
        // Reset for each case, so that after a failed Open the check below has no stale handle to
        // close.
        EFI_FILE_PROTOCOL* f = nullptr;
        EXPECT_EQ(c.from->Open(c.from, &f, c.path, EFI_FILE_MODE_READ, 0), c.want);
        if (f)
            f->Close(f);
    }
    loader->Close(loader);
}

TEST_F(FileSystem, ReadWriteSeekAndInfo) {
    fs_->add_file(u"\\loader\\random-seed", std::vector<uint8_t>(40, 7));
    EFI_FILE_PROTOCOL* f = nullptr;
    ASSERT_EQ(root_->Open(root_, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
              EFI_SUCCESS);
    UINTN size = 0;
    // The usual size query: a zero size and no buffer fail, but leave the needed size in the
    // variable.
    EXPECT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    // 80 fixed bytes plus "random-seed" with its terminator, 12 characters of 2 bytes, makes 104.
    // The directory part of the path is not counted.
    EXPECT_EQ(size, 80u + 12 * 2);
    std::vector<uint8_t> info(size);
    ASSERT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &size, info.data()), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO*>(info.data())->FileSize, 40u);

    uint8_t buf[64];
    size = sizeof(buf);
    ASSERT_EQ(f->Read(f, &size, buf), EFI_SUCCESS);
    EXPECT_EQ(size, 40u);
    // The size is both input and output. The last Read left 40 in it, so the full capacity has to
    // be set again.
    size = sizeof(buf);
    EXPECT_EQ(f->Read(f, &size, buf), EFI_SUCCESS);
    EXPECT_EQ(size, 0u);  // at the end
    // Writing 8 bytes from offset 32 ends exactly at 40, so the file is overwritten in place and
    // does not grow.
    ASSERT_EQ(f->SetPosition(f, 32), EFI_SUCCESS);
    uint8_t zeros[8] = {};
    size = 8;
    ASSERT_EQ(f->Write(f, &size, zeros), EFI_SUCCESS);
    ASSERT_EQ(f->Flush(f), EFI_SUCCESS);
    UINT64 pos = 0;
    ASSERT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
    EXPECT_EQ(pos, 40u);
    // Seeking past the end is accepted and the error comes with the Read. Standing exactly at the
    // end is different: that Read succeeded with 0 bytes.
    ASSERT_EQ(f->SetPosition(f, 100), EFI_SUCCESS);
    size = 1;
    EXPECT_EQ(f->Read(f, &size, buf), EFI_DEVICE_ERROR);  // beyond the end
    f->Close(f);
    auto data = fs_->read(u"\\loader\\random-seed");
    ASSERT_TRUE(data);
    // Byte 31 is the last one before the write and keeps its 7; byte 32 is the first one zeroed.
    EXPECT_EQ((*data)[31], 7);
    EXPECT_EQ((*data)[32], 0);
    EXPECT_EQ(fs_->stats(u"\\loader\\random-seed").flushes, 1u);

    // The file itself is writable, as shown above; this time the refusal comes from the mode of
    // the handle.
    ASSERT_EQ(root_->Open(root_, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    size = 1;
    EXPECT_EQ(f->Write(f, &size, zeros), EFI_ACCESS_DENIED);
    f->Close(f);
    // With the whole volume read-only, the refusal moves forward to Open, so no handle is handed
    // out.
    fs_->set_read_only(true);
    EXPECT_EQ(root_->Open(root_, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
              EFI_WRITE_PROTECTED);
}

TEST_F(FileSystem, CreateAndDelete) {
    EFI_FILE_PROTOCOL* f = nullptr;
    // Write access alone does not create a file; that takes the CREATE flag, given together with
    // read and write.
    EXPECT_EQ(root_->Open(root_, &f, u"\\new.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_NOT_FOUND);
    ASSERT_EQ(root_->Open(root_, &f, u"\\new.txt",
                          EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
              EFI_SUCCESS);
    EXPECT_TRUE(fs_->exists(u"\\NEW.TXT"));
    EXPECT_EQ(f->Delete(f), EFI_SUCCESS);  // closes the handle too
    EXPECT_FALSE(fs_->exists(u"\\new.txt"));
    // Write without read is not a valid mode combination, and this is refused before it matters
    // that the file is missing.
    EXPECT_EQ(root_->Open(root_, &f, u"x", EFI_FILE_MODE_WRITE, 0), EFI_INVALID_PARAMETER);
}

TEST_F(FileSystem, AHandleLeftOpenIsFound) {
    fs_->add_file(u"\\a", "a");
    EFI_FILE_PROTOCOL* f = nullptr;
    ASSERT_EQ(root_->Open(root_, &f, u"\\a", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    Findings findings = fw().findings();
    // Findings follow the order of opening: root_ from SetUp is at index 0 and this file at index
    // 1.
    ASSERT_EQ(findings.size(), 2u);  // root_ is still open as well
    EXPECT_EQ(findings[1].kind, FindingKind::OpenFile);
    EXPECT_NE(findings[1].message.find("\\a (opened from"), std::string::npos);
    // Closed here so that the provoked finding is gone before TearDown.
    f->Close(f);
    EXPECT_EQ(f->Close(f), EFI_INVALID_PARAMETER);  // a closed handle is dead
}

}  // namespace
}  // namespace fake_firmware
