/*
 * Lays out synthetic model folders in a test's home directory, in the path structure of the model
 * cache. Ready-made folders are copied from the fixtures, which use the same structure under their
 * own home. Folders with exact file sizes are generated on demand by a Python script started
 * through run_program.
 */
#include "support/model_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "support/test_env.h"

extern char** environ;

namespace quorin::test {

std::filesystem::path model_cache_dir(const std::filesystem::path& home, std::string_view model_id) {
  return home / ".cache" / "modelscope" / "hub" / "models" / "iic" / std::string(model_id);
}

std::filesystem::path model_fixture_dir(std::string_view model_id) {
  return model_cache_dir(fixtures_dir() / "home", model_id);
}

std::filesystem::path install_model_fixture(const std::filesystem::path& home, std::string_view model_id) {
  const auto target = model_cache_dir(home, model_id);
  // The recursive copy creates the target folder itself but not its missing parents, so the whole
  // path is made first. Installing again overwrites files of the same name and leaves others in
  // place.
  std::filesystem::create_directories(target);
  std::filesystem::copy(model_fixture_dir(model_id), target,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return target;
}

std::filesystem::path install_model_fixture(const std::filesystem::path& home, std::string_view model_id,
                                            const std::string& tiny_model) {
  const auto target = install_model_fixture(home, model_id);
  // This must follow the full install, which would otherwise put the folder's own model_quant.onnx
  // back over the tiny one.
  std::filesystem::copy_file(fixtures_dir() / "tiny" / tiny_model, target / "model_quant.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

std::string python_executable() {
  // The environment variable is read at each call and wins over the path compiled in through the
  // macro of the same name.
  if (const char* python = std::getenv("QUORIN_PYTHON")) return python;
  return QUORIN_PYTHON;
}

std::filesystem::path fixture_scripts_dir() { return std::filesystem::path(QUORIN_SOURCE_DIR) / "tests" / "fixtures"; }

int run_program(const std::vector<std::string>& args, const std::filesystem::path& stdout_file) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the call. args needs at least the program name,
  // as argv[0] is what gets looked up.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdout_file.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program killed by a signal gives -1, the same as one that could not be started or waited
  // for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path install_exact_size_model(const std::filesystem::path& home, std::string_view model_id) {
  const std::vector<std::string> args = {python_executable(),
                                         (fixture_scripts_dir() / "make_models.py").string(),
                                         "--home",
                                         home.string(),
                                         "--exact-sizes",
                                         std::string(model_id)};
  // Any nonzero result throws, including the -1 for a Python that cannot be started, so a returned
  // path means the script succeeded.
  if (run_program(args) != 0) throw std::runtime_error("make_models.py failed for " + std::string(model_id));
  return model_cache_dir(home, model_id);
}

}  // namespace quorin::test
