// The 300-page document of office_document.hpp as the HTML page LibreOffice writes of it,
// converted by our converter and by pandoc on the same file in the same run. Prints the pages
// per second of each and our speed as a multiple of pandoc's.

#include "convert/html.hpp"
#include "office_document.hpp"

int main(int argc, char** argv) {
    return bench_office::run_office_benchmark(argc, argv, "html", "BM_TavvelHtml",
                                              tavvel_lib::convert::html::convert);
}
