"""The type stubs name every public class, enumeration member and function
of the module and of its private submodule _zantic._native with the
parameters the binding really has."""

import ast
import inspect
import os
import re

import _zantic
import pytest
from _zantic import _native

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_STUBS = os.path.join(HERE, os.pardir, os.pardir, os.pardir, "python", "_zantic")
# Installed as a stub-only package, where type checkers look for them, or in the source tree.
INSTALLED_STUBS = os.path.join(os.path.dirname(_zantic.__file__), "_zantic-stubs")
STUBS = {
    "_zantic": [os.path.join(INSTALLED_STUBS, "__init__.pyi"), os.path.join(SOURCE_STUBS, "_zantic.pyi")],
    "_zantic._native": [os.path.join(INSTALLED_STUBS, "_native.pyi"), os.path.join(SOURCE_STUBS, "_native.pyi")],
}
MODULES = {"_zantic": _zantic, "_zantic._native": _native}


@pytest.fixture(scope="module", params=sorted(STUBS))
def module_name(request):
    return request.param


@pytest.fixture(scope="module")
def z(module_name):
    return MODULES[module_name]


@pytest.fixture(scope="module")
def stub(module_name):
    path = next((candidate for candidate in STUBS[module_name] if os.path.exists(candidate)), None)
    assert path is not None, "the type stub is installed with the module"
    with open(path, encoding="utf-8") as source:
        return ast.parse(source.read())


def stub_functions(body):
    """name -> list of parameter-name lists (one per overload), `self` dropped."""
    functions = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            arguments = node.args
            names = [a.arg for a in arguments.posonlyargs + arguments.args + arguments.kwonlyargs]
            if names[:1] == ["self"]:
                names = names[1:]
            functions.setdefault(node.name, []).append(names)
    return functions


def stub_attributes(body):
    names = set(stub_functions(body))
    for node in body:
        if isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names


def top_level_parts(text):
    """`text` split at the commas outside brackets (types such as tuple[int, int] hold commas)."""
    parts, depth, start = [], 0, 0
    for index, char in enumerate(text):
        depth += {"[": 1, "(": 1, "]": -1, ")": -1}.get(char, 0)
        if char == "," and depth == 0:
            parts.append(text[start:index])
            start = index + 1
    return parts + [text[start:]]


def runtime_signatures(function):
    """Parameter-name lists of every overload, read from the binding's signature lines."""
    name = function.__name__
    found = []
    for line in function.__doc__.splitlines():
        match = re.match(rf"^(?:\d+\. )?{name}\((.*)\) -> ", line)
        if match and match.group(1) != "*args, **kwargs":
            parameters = [part.split(":")[0].strip() for part in top_level_parts(match.group(1)) if part]
            found.append([p for p in parameters if p != "self"])
    return found


def distinct(signatures):
    return sorted({tuple(names) for names in signatures})


def public(names):
    return {name for name in names if not name.startswith("_")}


def test_stub_names_every_module_attribute(stub, z):
    top = {node.name for node in stub.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    top |= {node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)}
    assert top == public(vars(z)) | {"__version__"}


def test_stub_functions_have_the_binding_parameters(stub, z):
    for name, overloads in stub_functions(stub.body).items():
        assert distinct(overloads) == distinct(runtime_signatures(getattr(z, name))), name


def test_stub_classes_have_the_binding_members(stub, z):
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    for node in classes.values():
        cls = getattr(z, node.name)
        declared = stub_attributes(node.body)
        for base in node.bases:
            declared |= stub_attributes(classes[base.id].body)
        assert public(declared) == public(dir(cls)), node.name
        assert [base.id for base in node.bases] == [b.__name__ for b in cls.__bases__ if b.__module__ == z.__name__]
        for name, overloads in stub_functions(node.body).items():
            if name.startswith("_"):
                continue
            member = inspect.getattr_static(cls, name)
            if isinstance(member, property):
                continue
            assert distinct(overloads) == distinct(runtime_signatures(getattr(cls, name))), f"{node.name}.{name}"
