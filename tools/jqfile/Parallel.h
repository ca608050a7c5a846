// Runs work over many files on a few threads.
#ifndef JQFILE_PARALLEL_H_
#define JQFILE_PARALLEL_H_

#include <cstddef>
#include <functional>

namespace jqfile {

// Calls work(i) for every i below `count`, on up to `jobs` threads (each call
// uses its own reader handle). Returns when all are done; work must not throw.
void RunJobs(size_t count, unsigned jobs, const std::function<void(size_t)>& work);

}  // namespace jqfile

#endif  // JQFILE_PARALLEL_H_
