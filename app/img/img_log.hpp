#pragma once
// The logger of the image tools module.
#include "app/util/log.hpp"

namespace img {

inline const util::Logger& ImgLog() {
    static const util::Logger logger("img");
    return logger;
}

}  // namespace img
