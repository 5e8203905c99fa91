#include "tools/definitions.hpp"

namespace tavvel_lib::tools::definitions {

const std::vector<ToolSpec>& all_specs() {
    // Constant, and dear to build (every schema is sorted): built once.
    static const std::vector<ToolSpec> specs = {
        search_document::spec(),      semantic_search::spec(), get_outline::spec(),
        get_document_content::spec(), view_image::spec(),      edit_document::spec(),
        append_content::spec(),       annotate::spec(),        assess::spec(),
        annotate_document::spec(),    clear_markers::spec(),   create_plan::spec(),
        update_plan::spec(),          prompt_user::spec(),     execute_tavvel::spec()};
    return specs;
}

}  // namespace tavvel_lib::tools::definitions
