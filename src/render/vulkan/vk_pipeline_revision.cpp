#include "render/vulkan/vk_pipeline_cache.h"

#include "shader_translator/backend/spirv/emit_spirv.h"
#include <string>

#ifndef VANTOR_BUILD_REVISION
#define VANTOR_BUILD_REVISION "0000000000000000000000000000000000000000"
#endif

namespace Render::Vk {

std::string_view RevisionString() {
    // The build's commit (or, for a build with local changes, a digest of the commit and the
    // changes) and the translation features the stored records depend on.
    static const std::string revision =
        std::string{VANTOR_BUILD_REVISION} +
        (Shader::DlssLodBiasEnabled()
             ? "-legacymad-rsq-drawfields-nojitter-scenelodbias3-minlod2"
             : "-legacymad-rsq-drawfields-nojitter-minlod2");
    return revision;
}

} // namespace Render::Vk
