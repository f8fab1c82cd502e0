// quillmere-desktop: the core wired to the GTK desktop shell.

#include "app/entry.hpp"
#include "shell/gtk/gtk_backend.hpp"

int main(int argc, char** argv) {
    return qm::run_program({argv, std::size_t(argc)},
                           [argc, argv] { return qm::shell::make_gtk_backend(argc, argv); });
}
