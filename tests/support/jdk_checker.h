// The JDK side of the interoperability tests: tests/jdk/PixfoldCheck.java,
// which decodes TIFF pages with javax.imageio and compares them with
// expected pixels (see that file for its manifest format).
#pragma once

#include <string>

#include "outside_readers.h" // HaveJdk
#include "run_program.h"

namespace testsupport {

// Compiles one Java source file into class_dir with javac.
ProgramResult CompileJava(const std::string& source, const std::string& class_dir);

// Compiles the checker into the build tree once and returns the class
// directory; "" (with a test failure added) when javac fails. Callers skip
// when there is no JDK (HaveJdk(), outside_readers.h).
std::string JdkCheckerClassDir();

// The same for any program of tests/jdk: compiles tests/jdk/NAME.java into
// the build tree once and returns the class directory ("" with a failure).
std::string JdkClassDir(const std::string& name);

} // namespace testsupport
