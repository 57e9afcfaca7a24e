// SftpManager: the SFTP sessions of sftp_start by the page's id, and the stoppers of their
// running transfers by transfer id (sftp_stop_transfer takes one). Created once by the setup
// hook as managed state; lives until the process ends.
#pragma once

#include <memory>

#include "core/oneshot.hpp"
#include "file/core/sftp_channel.hpp"
#include "registry/soft_map.hpp"

namespace tolvarin::file::sftp {

using StopSender = core::OneShot<bool>::Sender;

struct SftpManager {
    std::shared_ptr<registry::SlotMap<SftpChannel>> sessions =
        registry::SlotMap<SftpChannel>::make("sftp channel");
    registry::ValueMap<StopSender> stoppers{"stopper"};
};

}  // namespace tolvarin::file::sftp
