// Starting transfers: the entry points of RETR, STOR/STOU/APPE and the
// listing delivery, and XmitFile, which opens the source or target, applies
// the restart offset or append, connects an active data connection and
// hands over to the data connection's notifications.
#include "transfer/transfer.h"

#include <fmt/printf.h>

#include "accounts/account.h"
#include "accounts/paths.h"
#include "control/user_sock.h"
#include "core/metrics.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "transfer/data_sock.h"
#include "vfs/vfs.h"

namespace {
constexpr const char* kWriteOpenFailed = "Failed to open file for write. Connection closed.";

// A resumed upload continues its file: an offset beyond the end (which
// would leave a hole) or one the file cannot be positioned at ends the
// transfer before any byte is written. Always false (ds is gone).
bool RefuseResume(CDataSock* ds, uint64_t size) {
  ds->LogMsg(LOG_WARNING, fmt::sprintf("XmitFile(): Cannot resume at byte offset %lld of %llu.",
                                       static_cast<long long>(ds->m_pOwner->m_RestartOffset),
                                       static_cast<unsigned long long>(size))
                              .c_str());
  ds->EndWithReply(426, kWriteOpenFailed);
  return false;
}
}  // namespace

const char* TypeName(int type) {
  return type == 0 ? "ASCII NO-PRINT" : "BINARY";
}
const char* ModeName(int mode) {
  return mode == 0 ? "STREAM" : "BLOCK";
}

bool XmitFile(CDataSock* ds, const std::string& path, bool sending, const XmitFileInfo* info,
              bool listing) {
  CUserSock& u = *ds->m_pOwner;
  ds->m_Type = u.m_Type;
  ds->m_Structure = u.m_Structure;
  ds->m_Mode = u.m_Mode;
  ds->m_PortParam = u.m_PortParam;
  ds->m_Sending = sending;
  ds->m_Kind = listing ? XK_LIST : XK_FILE;
  if (listing) {
    ds->m_FileName = path;
  } else {
    VfsAccount va = u.m_pAccount ? MakeVfsAccount(*u.m_pAccount) : VfsAccount{};
    std::string real;
    RealPathForNew(g_pVfSys, &va, path, real);
    ds->m_FileName = real;
  }
  ds->m_FreeDownload = u.m_FreeDownload;
  u.SetState(sending ? US_DOWNLOAD : US_UPLOAD);
  ds->m_Size = info ? static_cast<int64_t>(info->size) : 0;

  if (listing) {
    ds->m_ListingText = std::move(u.m_ListingResult);
    u.m_ListingResult.clear();
    ds->m_Size = ds->m_ListingLeft = static_cast<int64_t>(ds->m_ListingText.size());
  } else if (sending) {
    if (!ds->m_File.Open(ds->m_FileName, FsOpenMode::ReadDenyWrite)) {
      ds->LogMsg(LOG_WARNING,
                 fmt::sprintf("XmitFile(): CreateFile(read) failed. (%u)", FsLastError()).c_str());
      u.m_Passive = false;
      ds->EndWithReply(426, "Failed to open file for read. Connection closed.");
      return false;
    }
  } else {
    bool keep = u.m_Append || u.m_RestartOffset > 0;
    // A resume beyond the end of the file (or of a missing one) creates nothing.
    FindData st;
    if (u.m_RestartOffset > 0 &&
        (!FsStat(ds->m_FileName, st) || static_cast<uint64_t>(u.m_RestartOffset) > st.nFileSize))
      return RefuseResume(ds, st.nFileSize);
    if (!ds->m_File.Open(ds->m_FileName,
                         keep ? FsOpenMode::WriteAppend : FsOpenMode::WriteReplace)) {
      ds->LogMsg(LOG_WARNING,
                 fmt::sprintf("XmitFile(): CreateFile(write) failed. (%u)", FsLastError()).c_str());
      ds->EndWithReply(426, kWriteOpenFailed);
      return false;
    }
  }

  if (u.m_RestartOffset > 0) {
    if (listing) {
      ds->LogMsg(LOG_DEBUG, "Failed to resume at virtual file. Connection closed.");
      ds->EndWithReply(426, "Failed to resume at virtual file. Connection closed.");
      return false;
    }
    uint64_t offset = static_cast<uint64_t>(u.m_RestartOffset);
    if (sending) {
      ds->m_FilePos = offset;
    } else if (offset > ds->m_File.Size() || !ds->m_File.Seek(offset)) {
      return RefuseResume(ds, ds->m_File.Size());
    }
  } else if (u.m_Append && !sending) {
    ds->m_File.Seek(ds->m_File.Size());
  }

  if (!ds->m_Passive && !ds->m_Connected && !ds->OpenConnection()) {
    ds->EndWithReply(425, "Failed to open data connection");
    return false;
  }
  ds->m_Started = true;
  if (!listing) ++g_Counters.transfersActive;
  ds->m_LastActivity = MonoNow();  // the data time-out counts from the start
  ds->m_Transferred = 0;
  ds->m_BufFilled = ds->m_BufSent = 0;
  // With the data dump on, every piece goes through the recorded buffer.
  if (sending && g_pLog && g_pLog->DataDumpOn()) ds->m_Buffer.reset(new char[kBufferSize]);
  ds->LogMsg(listing ? LOG_DEBUG : LOG_FILEACCESS, sending ? "Sending." : "Receiving.");
  if (ds->HandOff()) return true;
  if (sending && ds->m_CanSend)
    ds->OnSend(0);
  else if (!sending && ds->m_CanReceive)
    ds->OnReceive(0);
  return true;
}

bool SendFile(CUserSock& u, const std::string& path, const XmitFileInfo& info) {
  CDataSock* ds = GetSockForXmit(u);
  bool ok = ds && XmitFile(ds, path, true, &info, false);
  u.m_RestartOffset = 0;
  u.m_Append = false;
  return ok;
}

bool ReceiveFile(CUserSock& u, const std::string& path) {
  CDataSock* ds = GetSockForXmit(u);
  bool ok = ds && XmitFile(ds, path, false, nullptr, false);
  u.m_RestartOffset = 0;
  u.m_Append = false;
  return ok;
}

void SendListing(CUserSock& u, std::string text, size_t length, const std::string& request,
                 std::shared_ptr<void> sent, bool machine) {
  if (length < text.size()) text.resize(length);
  u.m_ListingResult = std::move(text);
  CReplyHold hold(u);
  if (machine) {
    std::string param = u.m_Param.empty() ? std::string() : " " + EscapeBrackets(u.m_Param);
    u.SendCtrlMsg(150, fmt::sprintf("Opening %s mode data connection for MLSD%s.",
                                    TypeName(u.m_Type), param));
  } else {
    std::string param = u.m_Param.empty() ? std::string("-l") : EscapeBrackets(u.m_Param);
    u.SendCtrlMsg(
        150, fmt::sprintf("Opening %s mode data connection for ls %s.", TypeName(u.m_Type), param));
  }
  if (CDataSock* ds = GetSockForXmit(u)) {
    // Before XmitFile, which may finish (and destroy ds) at once.
    ds->m_pListingSent = std::move(sent);
    XmitFile(ds, request, true, nullptr, true);
  }
  std::string().swap(u.m_ListingResult);
}
