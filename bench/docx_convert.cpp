// The 300-page Word file of office_document.hpp converted by our converter and by pandoc on
// the same file in the same run. Prints the pages per second of each and our speed as a
// multiple of pandoc's. pandoc's time includes its start-up, which is small beside it.

#include "convert/docx.hpp"
#include "office_document.hpp"

int main(int argc, char** argv) {
    return bench_office::run_office_benchmark(argc, argv, "docx", "BM_TavvelDocx",
                                              tavvel_lib::convert::docx::convert);
}
