#!/usr/bin/env python3
"""Checks that every #include "..." in the tree goes down the layers, never up.

Rules:
- The engine's folders are ordered (ENGINE_ROOMS, lowest first); a folder may include its own
  headers and those of folders before it, and platform's interfaces.
- platform's shared part includes nothing but platform's shared part; each backend includes the
  shared part and itself, never the other backend.
- Only the programs, the tests, the benchmarks and the backend chooser include a backend.
- Nothing below the programs includes a higher layer (platform and the engine never include the
  drive layer, the model, the store or the programs).
- The drive layer includes platform's shared part, the engine and itself, nothing above it.
- The store includes platform's shared part and itself only.
- The SMART driver includes platform's shared part and itself only.
- The model includes platform's shared part, the engine, the drive layer, the store and itself,
  never the programs (nor, as above, a backend or the backend chooser). Its folders are ordered
  like the engine's (MODEL_ROOMS, lowest first): a folder includes its own headers and those of
  folders before it; every model file lives in one of them (the alerts' widgets excepted).
- The main program's logic (src/app/core) includes neither the program's widgets (app/widgets/)
  nor a QtGui or QtWidgets header: it runs headless.
- Qt headers (#include <Q...> or <Qt...>) appear only in the drive layer's wrappers and the Qt
  layers (model, programs, tests, tools, benchmarks): never in the engine, platform, the store or the rest
  of the drive layer.

Usage: check-layers.py [ROOT]        checks the tree at ROOT (default: this script's project)
       check-layers.py --self-test   proves on small fixture trees that each rule fires
Exit status 0 when clean, 1 with one line per offending include.
"""
import os
import re
import sys
import tempfile

ENGINE_ROOMS = [
    "base", "device", "scsi", "drive",
    "udf/ondisk", "udf/layout", "udf/build", "udf/check", "udf/write", "udf/repair",
    "diskimage", "fat", "exfat", "hfsplus", "format",
]
# The model's folders, lowest first.
MODEL_ROOMS = [
    "base", "alerts", "utility", "smart", "raid", "cards", "readers", "storage", "dispatch",
    "watcher",
]
# The alerts' widget presenter: a library of its own above the model's rooms.
MODEL_WIDGETS = "model/widgets/"
# Folders (relative to the root) whose code may choose a platform backend.
BACKEND_USERS = ("tools/", "tests/", "bench/", "src/backend/", "src/app/", "src/display/",
                 "src/uninstaller/")
# Layers above the engine, by include prefix.
HIGHER_THAN_ENGINE = ("drive/", "model/", "store/", "app/", "display/", "uninstaller/",
                      "smartdriver/", "backend/")
# What the drive layer may not include: the layers above it, and the backend chooser.
ABOVE_DRIVE = ("model/", "store/", "app/", "display/", "uninstaller/", "smartdriver/", "backend/")
# What the model may not include: the programs, the SMART driver and the backend chooser.
ABOVE_MODEL = ("app/", "display/", "uninstaller/", "smartdriver/", "backend/")
# Folders (relative to the root) whose code may include Qt headers.
QT_USERS = ("src/drive/wrappers/", "src/model/", "src/app/", "src/display/", "src/uninstaller/",
            "tests/", "tools/", "bench/")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# A Qt header: <QObject>, <QtCore/QString>, <QtGlobal>, ...
# Headers of QtGui and QtWidgets that headless code might reach for.
APP_CORE = "src/app/core/"
GUI_HEADERS = re.compile(r'^(QtGui|QtWidgets)/|^Q(Gui)?Application$|^Q(Widget|Dialog|MessageBox|FileDialog|'
                         r'MainWindow|Validator|RegularExpressionValidator|ComboBox|LineEdit|Label|PushButton|'
                         r'ProgressBar|SystemTrayIcon|Menu|MenuBar|Action|TabWidget|Pixmap|Image|Icon|Color|'
                         r'Palette|Font|Screen|DesktopServices|StandardItemModel)$')
QT_INCLUDE = re.compile(r'^\s*#\s*include\s+<(Q[A-Za-z_]\w*(?:/[^>]*)?)>', re.MULTILINE)


def engine_room(path):
    """The engine folder of a path below engine/ (file or include), or None."""
    if not path.startswith("engine/"):
        return None
    rest = path[len("engine/"):]
    best = None
    for room in ENGINE_ROOMS:
        if rest.startswith(room + "/") and (best is None or len(room) > len(best)):
            best = room
    return best if best is not None else ""


def model_room(path):
    """The model folder of a path below model/ (file or include), "" outside every folder, or None
    when the path is not the model's (the widgets count as not the model's rooms)."""
    if not path.startswith("model/") or path.startswith(MODEL_WIDGETS):
        return None
    rest = path[len("model/"):]
    for room in MODEL_ROOMS:
        if rest.startswith(room + "/"):
            return room
    return ""


def platform_part(path):
    """'shared', 'sim' or 'linux' for a path below platform/, else None."""
    if not path.startswith("platform/"):
        return None
    rest = path[len("platform/"):]
    for backend in ("sim", "linux"):
        if rest.startswith(backend + "/"):
            return backend
    return "shared"


def violations_of(rel, include):
    """Reasons why the file rel (relative to the root) may not include include."""
    out = []
    in_src = rel.startswith("src/")
    here = rel[len("src/"):] if in_src else None
    target_part = platform_part(include)

    if target_part in ("sim", "linux") and not rel.startswith(BACKEND_USERS):
        here_part = platform_part(here) if here else None
        if here_part != target_part:
            out.append("only the programs and tests choose a platform backend")

    if here is None:
        return out

    if rel.startswith(APP_CORE) and include.startswith("app/widgets/"):
        out.append("the program's logic includes none of its widgets")

    part = platform_part(here)
    if part is not None:
        if include.startswith("engine/") or include.startswith(HIGHER_THAN_ENGINE):
            out.append("platform includes nothing above it")
        return out

    if here.startswith("drive/"):
        if include.startswith(ABOVE_DRIVE):
            out.append("the drive layer includes nothing above it")
        return out

    if here.startswith("store/"):
        if not (include.startswith("store/") or target_part == "shared"):
            out.append("the store includes only itself and platform's shared part")
        return out
    if here.startswith("smartdriver/"):
        if not (include.startswith("smartdriver/") or target_part == "shared"):
            out.append("the SMART driver includes only itself and platform's shared part")
        return out
    if here.startswith("model/"):
        if include.startswith(ABOVE_MODEL):
            out.append("the model includes nothing above it")
        room = model_room(here)
        target = model_room(include)
        if room == "":
            out.append("model file outside the model's folders")
        if target == "":
            out.append("model header outside the model's folders")
        elif target is not None and room and MODEL_ROOMS.index(target) > MODEL_ROOMS.index(room):
            out.append("model/%s may not include the higher folder model/%s" % (room, target))
        return out

    room = engine_room(here)
    if room is not None:
        if room == "":
            out.append("engine file outside the engine's folders")
        if include.startswith(HIGHER_THAN_ENGINE):
            out.append("the engine includes nothing above it")
        target = engine_room(include)
        if target == "":
            out.append("engine header outside the engine's folders")
        elif target is not None and room and ENGINE_ROOMS.index(target) > ENGINE_ROOMS.index(room):
            out.append("engine/%s may not include the higher folder engine/%s" % (room, target))
    return out


def check(root):
    problems = []
    for base in ("src", "tools", "tests", "bench"):
        top = os.path.join(root, base)
        for folder, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    for reason in violations_of(rel, m.group(1)):
                        problems.append('%s:%d: #include "%s": %s' % (rel, line, m.group(1), reason))
                if rel.startswith(APP_CORE):
                    for m in QT_INCLUDE.finditer(text):
                        if GUI_HEADERS.search(m.group(1)):
                            line = text.count("\n", 0, m.start()) + 1
                            problems.append("%s:%d: #include <%s>: the program's logic is headless (QtCore only)"
                                            % (rel, line, m.group(1)))
                if not rel.startswith(QT_USERS):
                    for m in QT_INCLUDE.finditer(text):
                        line = text.count("\n", 0, m.start()) + 1
                        problems.append("%s:%d: #include <%s>: Qt only in the drive wrappers and the Qt layers"
                                        % (rel, line, m.group(1)))
    return problems


def self_test():
    cases = [
        # (file, include, must be refused); an include in angle brackets is written as <...>
        ("src/engine/drive/DriveCtrl.cpp", "engine/udf/check/KivVolumeStatus.h", True),
        ("src/engine/udf/check/KivVolumeStatus.cpp", "engine/drive/DriveCtrl.h", False),
        ("src/engine/base/EngineUtil.h", "engine/format/KivUtility.h", True),
        ("src/engine/format/KivUtility.cpp", "engine/base/EngineUtil.h", False),
        ("src/engine/udf/write/Command.cpp", "engine/udf/writer/Gone.h", True),
        ("src/engine/Loose.cpp", "engine/base/EngineUtil.h", True),
        ("src/engine/device/CDevice.cpp", "platform/DeviceNodes.h", False),
        ("src/engine/device/CDevice.cpp", "platform/sim/SimMachine.h", True),
        ("src/engine/device/CDevice.cpp", "model/cards/DeviceAbstract.h", True),
        ("src/platform/DiskSession.cpp", "engine/base/EngineUtil.h", True),
        ("src/platform/Machine.cpp", "platform/linux/LinuxMachine.h", True),
        ("src/platform/sim/SimMachine.cpp", "platform/sim/SimCore.h", False),
        ("src/platform/sim/SimMachine.cpp", "platform/linux/LinuxTopology.h", True),
        ("src/platform/linux/LinuxMachine.cpp", "platform/Machine.h", False),
        ("src/helper/main.cpp", "platform/linux/SpawnedHelper.h", True),
        ("src/backend/Backend.cpp", "platform/linux/LinuxMachine.h", False),
        ("tools/kivformat/main.cpp", "platform/sim/SimMachine.h", False),
        ("tests/engine/format/KivUtilityTest.cpp", "platform/sim/SimMachine.h", False),
        ("src/drive/MSDiskArbitration.cpp", "platform/DiskSession.h", False),
        ("src/drive/MSDiskArbitration.cpp", "engine/base/EngineUtil.h", False),
        ("src/drive/MSDiskArbitration.cpp", "drive/MSObject.h", False),
        ("src/drive/MSDiskArbitration.cpp", "platform/sim/SimDiskArbitration.h", True),
        ("src/drive/MSDiskArbitration.h", "model/cards/DeviceAbstract.h", True),
        ("src/drive/MSDiskArbitration.h", "store/CoreDataManager.h", True),
        ("src/drive/MSDiskArbitration.h", "app/MainWindow.h", True),
        ("src/drive/MSDiskArbitration.h", "display/DisplayWindow.h", True),
        ("src/drive/MSDiskArbitration.h", "uninstaller/Uninstaller.h", True),
        ("src/drive/MSDiskArbitration.h", "backend/Backend.h", True),
        ("src/engine/drive/DriveCtrl.cpp", "drive/MSObject.h", True),
        ("src/platform/DiskSession.cpp", "drive/MSObject.h", True),
        ("src/store/CoreDataManager.cpp", "store/StoreFile.h", False),
        ("src/store/CoreDataManager.cpp", "platform/Clock.h", False),
        ("src/store/CoreDataManager.cpp", "engine/base/EngineUtil.h", True),
        ("src/store/CoreDataManager.cpp", "drive/MSObject.h", True),
        ("src/store/CoreDataManager.cpp", "model/cards/DeviceAbstract.h", True),
        ("src/store/CoreDataManager.cpp", "platform/sim/SimMachine.h", True),
        ("src/engine/base/EngineUtil.h", "store/CoreDataManager.h", True),
        ("src/model/utility/Func_Class.cpp", "platform/DiskSession.h", False),
        ("src/model/utility/Func_Class.cpp", "engine/base/EngineUtil.h", False),
        ("src/model/utility/Func_Class.cpp", "drive/MSDirectorySize.h", False),
        ("src/model/utility/Func_Class.cpp", "store/CoreDataManager.h", False),
        ("src/model/utility/Func_Class.cpp", "model/base/Strings.h", False),
        ("src/model/utility/Func_Class.cpp", "platform/sim/SimMachine.h", True),
        ("src/model/utility/Func_Class.cpp", "platform/linux/LinuxDrivers.h", True),
        ("src/model/utility/Func_Class.cpp", "backend/Backend.h", True),
        ("src/model/utility/Func_Class.h", "app/MainWindow.h", True),
        ("src/model/utility/Func_Class.h", "display/DisplayWindow.h", True),
        ("src/model/utility/Func_Class.h", "uninstaller/Uninstaller.h", True),
        ("src/model/utility/Func_Class.h", "smartdriver/GLDSMARTDriver.h", True),
        ("src/drive/MSVolume.cpp", "model/utility/Func_Class.h", True),
        ("src/model/cards/WqMedia.cpp", "model/utility/Func_Class.h", False),
        ("src/model/utility/FuncClassSystem.cpp", "model/cards/WqMedia.h", True),
        ("src/model/watcher/DeviceWatcher.cpp", "model/dispatch/MainThreadDelegate.h", False),
        ("src/model/base/Strings.cpp", "model/watcher/DeviceWatcher.h", True),
        ("src/model/Loose.cpp", "model/base/Strings.h", True),
        ("src/model/cards/WqMedia.cpp", "model/Loose.h", True),
        ("src/model/widgets/MessageBoxPresenter.cpp", "model/alerts/AlertPresenter.h", False),
        ("src/smartdriver/GLDSMARTDriver.cpp", "platform/KernelServices.h", False),
        ("src/smartdriver/GLDSMARTDriver.cpp", "smartdriver/GLDSMARTDriver.h", False),
        ("src/smartdriver/GLDSMARTDriver.cpp", "platform/sim/SimMachine.h", True),
        ("src/smartdriver/GLDSMARTDriver.cpp", "engine/base/EngineUtil.h", True),
        ("src/smartdriver/GLDSMARTDriver.cpp", "model/utility/Func_Class.h", True),
        ("src/smartdriver/GLDSMARTDriver.h", "<QObject>", True),
        ("src/drive/wrappers/MSDriveWrapper.h", "<QObject>", False),
        ("src/drive/wrappers/MSDriveWrapper.cpp", "<QtCore/QString>", False),
        ("src/model/cards/DeviceAbstract.h", "<QObject>", False),
        ("src/app/MainWindow.cpp", "<QtGlobal>", False),
        ("tests/drive_wrappers/WrapperTest.cpp", "<QSignalSpy>", False),
        ("tools/kivlab/main.cpp", "<QCoreApplication>", False),
        ("src/drive/MSMedia.h", "<QString>", True),
        ("src/drive/MSMedia.cpp", "<QtCore/QString>", True),
        ("src/drive/wrappersold/MSDriveWrapper.h", "<QObject>", True),
        ("src/engine/base/EngineUtil.h", "<QByteArray>", True),
        ("src/platform/DiskSession.cpp", "<QtGlobal>", True),
        ("src/platform/sim/SimMachine.cpp", "<QObject>", True),
        ("src/store/CoreDataManager.cpp", "<QObject>", True),
        ("src/engine/base/EngineUtil.h", "<queue>", False),
        ("src/app/core/UiPort.cpp", "model/base/Strings.h", False),
        ("src/app/core/UiPort.cpp", "<QString>", False),
        ("src/app/core/UiPort.cpp", "app/widgets/WidgetsUiPort.h", True),
        ("src/app/core/UiPort.cpp", "<QMessageBox>", True),
        ("src/app/core/UiPort.cpp", "<QtWidgets/QWidget>", True),
        ("src/app/core/UiPort.cpp", "<QGuiApplication>", True),
        ("src/app/widgets/WidgetsUiPort.cpp", "<QMessageBox>", False),
        ("src/app/widgets/WidgetsUiPort.cpp", "app/core/UiPort.h", False),
    ]
    failed = 0
    for rel, include, refused in cases:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path))
            line = "#include %s" % include if include.startswith("<") else '#include "%s"' % include
            with open(path, "w") as f:
                f.write("#include <vector>\n%s\n" % line)
            found = check(root)
            if bool(found) != refused:
                failed += 1
                print("self-test: %s including %s: expected %s, got %s"
                      % (rel, include, "refused" if refused else "allowed", found or "allowed"))
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return 1 if failed else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) go up the layers" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
