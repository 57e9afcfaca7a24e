// The SFTP version 3 client library in one include: packets and attributes, errors, the
// request layer, the session and the remote file handle.
#pragma once

#include "corvash/sftp/attributes.hpp"
#include "corvash/sftp/error.hpp"
#include "corvash/sftp/file.hpp"
#include "corvash/sftp/frame.hpp"
#include "corvash/sftp/log.hpp"
#include "corvash/sftp/packet.hpp"
#include "corvash/sftp/raw_session.hpp"
#include "corvash/sftp/session.hpp"
#include "corvash/sftp/stream.hpp"
